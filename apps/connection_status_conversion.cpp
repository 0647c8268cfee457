#include "apps/connection_status_conversion.h"

#include <stdexcept>

namespace apps {

ConnectionStatus to_connection_status(seq_relay::ClientStatus status) {
    if (status > seq_relay::ClientStatus::error) {
        throw std::runtime_error("unrecognised seq_relay::ClientStatus value");
    }
    return static_cast<ConnectionStatus>(status);
}

}  // namespace apps
