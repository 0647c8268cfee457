/*
 * Runs a server exchange and turns what it throws into an error text and a result code.
 */
#include "apps/query_result.h"

#include "ipc_tools/transport_errors.h"

#include <exception>

namespace apps {

Result get_result(const std::function<Result()>& body, const std::function<void(std::string)>& on_error) {
    // The transport errors are runtime errors too, so they are caught first.
    try {
        // A failure code that the body returns itself passes through without a call to on_error.
        return body();
    } catch (const ipc_tools::TimeoutError& e) {
        // Should on_error throw, the handlers below don't catch it, and the exception leaves
        // get_result.
        on_error(e.what());
        return Result::timed_out;
    } catch (const ipc_tools::BadRequest& e) {
        on_error(e.what());
        return Result::bad_request;
    } catch (const ipc_tools::BadReply& e) {
        on_error(e.what());
        return Result::bad_reply;
    } catch (const ipc_tools::InvalidResponse& e) {
        on_error(e.what());
        return Result::invalid_response;
    } catch (const std::exception& e) {
        on_error(e.what());
        return Result::failed;
    }
}

}  // namespace apps
