#pragma once
// Runs a function when the scope ends, however it ends (return, error or exception).
//   const AtScopeEnd close_fd{[fd] { close(fd); }};
namespace pl {

template <class F>
struct AtScopeEnd {
    F fn;
    ~AtScopeEnd() { fn(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

}  // namespace pl
