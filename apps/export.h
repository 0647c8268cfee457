#pragma once
// Marks what libseq_relay exports. Everything else in the library is built with hidden
// visibility, so only declarations carrying this macro (the apps namespace) are linkable.
#define SEQ_RELAY_EXPORT __attribute__((visibility("default")))
