#pragma once
// Base that takes copying and moving away from a class (CRTP so that unrelated classes do not
// share a base type). Stateless; any thread.

namespace common {

template <typename T>
class copy_and_move_disabled {
protected:
    copy_and_move_disabled() = default;
    ~copy_and_move_disabled() = default;

public:
    copy_and_move_disabled(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled& operator=(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled(copy_and_move_disabled&&) = delete;
    copy_and_move_disabled& operator=(copy_and_move_disabled&&) = delete;
};

}  // namespace common
