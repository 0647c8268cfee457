#pragma once
// Process-wide instance of T, made on the first instance() call and destroyed at process exit.
// instance() takes no lock: callers serialise the first call.

#include <memory>

namespace common {

template <typename T>
class Singleton {
public:
    static T& instance() {
        if (!s_instance) {
            s_instance.reset(new T());
        }
        return *s_instance;
    }

private:
    static inline std::unique_ptr<T> s_instance;
};

}  // namespace common
