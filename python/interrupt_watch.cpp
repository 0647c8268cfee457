#include "python/interrupt_watch.h"

#include <pybind11/pybind11.h>

#include <optional>

namespace py = pybind11;

namespace pyrelay {

// Python runs signal handlers on the main thread of the main interpreter only; elsewhere
// PyErr_CheckSignals does nothing.
InterruptWatch::InterruptWatch() : m_signals_here(_PyOS_IsMainThread() != 0) {}

apps::SeqRelay::GiveUpCheck InterruptWatch::check() {
    return [this] {
        if (m_interrupted) {
            return true;
        }
        // Without signals to look at, the lock is never taken here: the exit cannot end the
        // thread in this check.
        if (!m_signals_here) {
            m_interrupted = m_overtaken_by_exit = !m_lock_return.allowed();
            return m_interrupted;
        }
        std::optional<py::gil_scoped_acquire> lock;
        {
            const LockPassage passage(m_lock_return);
            if (!passage.admitted()) {
                m_interrupted = m_overtaken_by_exit = true;
                return true;
            }
            lock.emplace();
        }
        // Out of the gate first: a handler may run anything, the exit's callbacks included.
        m_interrupted = PyErr_CheckSignals() != 0;
        return m_interrupted;
    };
}

void InterruptWatch::raise_if_interrupted() const {
    if (!m_interrupted) {
        return;
    }
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw py::error_already_set();
}

void InterruptWatch::check_with_lock_held() {
    if (!m_interrupted) {
        m_interrupted = PyErr_CheckSignals() != 0;
    }
    raise_if_interrupted();
}

}  // namespace pyrelay
