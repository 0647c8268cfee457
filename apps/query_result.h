#pragma once
// Internal to the library: the boundary where the exceptions of a server exchange become an
// apps::Result. Stateless; any thread.

#include "apps/result_codes.h"

#include <functional>
#include <string>

namespace apps {

// Runs `body` and returns its result. When it throws a std::exception, hands the text to
// `on_error` and answers timed_out, bad_request, bad_reply or invalid_response for the four
// transport errors and failed for any other; exceptions of other types pass.
[[nodiscard]] Result get_result(const std::function<Result()>& body,
                                const std::function<void(std::string)>& on_error);

}  // namespace apps
