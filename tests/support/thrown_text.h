#pragma once
// Test helper: the what() text of the exception a call throws, so tests can compare exact texts.

#include <exception>
#include <string>

namespace test_support {

// The text of the `Exception` that `call` throws, or "<nothing thrown>". Other exceptions pass.
template <typename Exception = std::exception, typename Call>
std::string thrown_text(Call&& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace test_support
