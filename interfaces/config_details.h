#pragma once
// ConfigDetails: summary of the basecalling configuration a server has loaded. Filled by the
// client engine, copied by callers; a plain value with no synchronisation of its own.

#include <string>

namespace interfaces {

struct ConfigDetails {
    std::string config_name;
    std::string model_version_id;
    bool duplex = false;
};

}  // namespace interfaces
