#include "common/logger.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/detail/thread_id.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace common::logging {

namespace {

namespace sources_aux = boost::log::sources::aux;
using Holder = sources_aux::logger_holder<BoostLoggerWrapper>;

template <typename Tag>
boost::shared_ptr<sources_aux::logger_holder_base> construct_holder() {
    return boost::make_shared<Holder>(Tag::registration_file(), static_cast<unsigned int>(Tag::registration_line),
                                      Tag::construct_logger());
}

// The instance is registered in Boost.Log's global storage, and this module keeps its own
// reference that is never released: worker threads may still log while statics are destroyed.
template <typename Tag>
BoostLoggerWrapper& global_instance() {
    static auto* const holder = [] {
        detail::prepare_logging();
        const auto tag_type = boost::typeindex::type_id<Tag>();
        auto registered = sources_aux::global_storage::get_or_init(tag_type, &construct_holder<Tag>);
        const auto logger_type = boost::typeindex::type_id<BoostLoggerWrapper>();
        if (registered->m_LoggerType != logger_type) {
            sources_aux::throw_odr_violation(tag_type, logger_type, *registered);
        }
        return new boost::shared_ptr<Holder>(boost::static_pointer_cast<Holder>(registered));
    }();
    return (*holder)->m_Logger;
}

BoostLoggerWrapper make_logger(const char* channel, attributes::SeverityLevel level) {
    return BoostLoggerWrapper(boost::log::keywords::channel = std::string(channel),
                              boost::log::keywords::severity = level);
}

}  // namespace

using attributes::SeverityLevel;

BoostLoggerWrapper verbose::construct_logger() { return make_logger("verbose", SeverityLevel::verbose); }
BoostLoggerWrapper info::construct_logger() { return make_logger("info", SeverityLevel::info); }
BoostLoggerWrapper custom::construct_logger() { return make_logger("custom", SeverityLevel::trace); }
BoostLoggerWrapper error::construct_logger() { return make_logger("error", SeverityLevel::error); }
BoostLoggerWrapper warning::construct_logger() { return make_logger("warning", SeverityLevel::warning); }
BoostLoggerWrapper message::construct_logger() { return make_logger("message", SeverityLevel::message); }

BoostLoggerWrapper& verbose::get() { return global_instance<verbose>(); }
BoostLoggerWrapper& info::get() { return global_instance<info>(); }
BoostLoggerWrapper& custom::get() { return global_instance<custom>(); }
BoostLoggerWrapper& error::get() { return global_instance<error>(); }
BoostLoggerWrapper& warning::get() { return global_instance<warning>(); }
BoostLoggerWrapper& message::get() { return global_instance<message>(); }

namespace detail {

boost::log::record open_record(BoostLoggerWrapper& logger, SeverityLevel level, const char* function) {
    boost::log::record record = logger.open_record(boost::log::keywords::severity = level);
    if (record) {
        record.attribute_values().insert(attributes::names::function(),
                                         boost::log::attributes::make_attribute_value(std::string(function)));
    }
    return record;
}

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<unsigned> g_statements_in_flight{0};

// Closes the gate and lets statements already past it finish, for a bounded time: one may be
// stuck on a blocked stream, and exit must not hang on it.
void close_at_exit() {
    g_exiting.store(true);
    g_accepted_severities.store(0, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (g_statements_in_flight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

}  // namespace

void Statement::open(BoostLoggerWrapper& logger, SeverityLevel level, const char* function) {
    // Counted before exit is tested, and exit closes before it counts: one of the two sees the other.
    g_statements_in_flight.fetch_add(1);
    m_counted = true;
    if (!g_exiting.load()) {
        record = open_record(logger, level, function);
    }
}

void Statement::leave() noexcept { g_statements_in_flight.fetch_sub(1); }

void set_accepted_severities(std::uint32_t bits) noexcept {
    if (!g_exiting.load(std::memory_order_relaxed)) {
        g_accepted_severities.store(bits, std::memory_order_relaxed);
    }
}

void prepare_logging() {
    [[maybe_unused]] static const bool prepared = [] {
        // Never released: the core, and the sinks it holds, must outlive every object that logs.
        static const auto* const kept_core = new boost::log::core_ptr(boost::log::core::get());
        // Per-thread storage that every record touches (severity, thread id) is set up before
        // anything that may log from its destructor, so it is torn down after that object.
        boost::log::sources::aux::get_severity_level();
        boost::log::aux::this_thread::get_id();
        // Runs at exit after every object made later is destroyed and before that per-thread
        // storage goes: threads still running (never joined) must not reach it any more.
        std::atexit(close_at_exit);
        return kept_core != nullptr;
    }();
}

}  // namespace detail

}  // namespace common::logging
