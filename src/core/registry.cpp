/*
 * Keeps handler methods and their hooks under snake-case action keys and runs calls by name. The
 * Call overloads build the key and an argument list; CallKey then finds the method, invokes it and
 * runs the hooks of that key. The count and type checks happen inside the stored callable, which
 * words its errors with the helpers in detail. after_ is guarded by a shared mutex but methods_
 * has no lock, so registration must be over before several threads make calls.
 */
#include "core/registry.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/common/common.h"

namespace pl::core {
namespace detail {

std::string TypeName(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : t.name();
    // __cxa_demangle allocates its result with malloc, so it is released with free, which also
    // accepts the null of a failed call.
    std::free(d);
    // Library spellings that mean nothing to a reader of the message.
    for (std::string_view noise : {"std::__cxx11::"}) {
        for (size_t p; (p = out.find(noise)) != std::string::npos;) out.replace(p, noise.size(), "std::");
    }
    return out;
}

std::string ArgTypeName(const std::any& a) {
    if (!a.has_value()) return "nil";
    return TypeName(a.type());
}

Err CountError(size_t want, size_t got) {
    return Err("参数数量错误：当前方法需要" + std::to_string(want) + "个参数，实际传入" + std::to_string(got) +
               "个参数");
}

// index counts from zero, so a wrong second argument is reported as 参数[1].
Err TypeError(size_t index, const std::string& want, const std::string& got) {
    return Err("参数类型错误：参数[" + std::to_string(index) + "]的类型应该为" + want + "，实际类型为" + got);
}

}  // namespace detail

void Registry::Add(std::string name, Method m) { methods_[common::SnakeCase(name)] = std::move(m); }

// The key is not checked against methods_, so a hook may be added before its method is registered.
void Registry::After(std::string_view module, std::string_view action, Hook hook) {
    const std::string key = common::SnakeCase(std::string(module) + "/" + std::string(action));
    std::unique_lock lock(after_mu_);
    auto& list = after_[key];
    if (list.capacity() == 0) list.reserve(16);
    list.push_back(std::move(hook));
}

void Registry::callAfter(const std::string& key) {
    std::shared_lock lock(after_mu_);
    auto it = after_.find(key);
    if (it == after_.end()) return;
    // The shared lock is held while the hooks run, so a hook must not call After, which needs the
    // exclusive lock.
    for (const auto& h : it->second)
        if (h) h();
}

Result<std::any> Registry::CallKey(const std::string& key, Args& args) {
    auto it = methods_.find(key);
    if (it == methods_.end()) return Err("api不存在：" + key);
    Result<std::any> r = std::any();
    try {
        // Count and type errors come back as values, not as exceptions, so they reach the hooks by
        // the normal path below.
        r = it->second.call(args);
    } catch (...) {
        callAfter(key);
        throw;
    }
    callAfter(key);
    return r;
}

Result<std::any> Registry::Call(std::string_view module, std::string_view action) {
    Args none;
    return CallKey(common::SnakeCase(std::string(module) + "/" + std::string(action)), none);
}

// A parameter taken by value moves its argument out of the list, so args belongs to this call
// alone.
Result<std::any> Registry::Call(std::string_view module, std::string_view action, Args args) {
    return CallKey(common::SnakeCase(std::string(module) + "/" + std::string(action)), args);
}

Result<std::any> Registry::Call(std::string_view module, std::string_view action, std::any arg) {
    Args args;
    // A list is spread into separate arguments; to pass a list as one argument, wrap it in another
    // list. An empty any gives no arguments.
    if (auto* list = std::any_cast<Args>(&arg)) args = std::move(*list);
    else if (arg.has_value()) args.push_back(std::move(arg));
    return CallKey(common::SnakeCase(std::string(module) + "/" + std::string(action)), args);
}

std::vector<std::string> Registry::Keys() const {
    std::vector<std::string> keys;
    keys.reserve(methods_.size());
    for (const auto& [k, v] : methods_) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

const Method* Registry::Find(std::string_view key) const {
    auto it = methods_.find(std::string(key));
    return it == methods_.end() ? nullptr : &it->second;
}

Registry& ModuleRegistry() {
    // Built on first use, so registration does not depend on the order of static initialisation.
    static Registry r;
    return r;
}

void AfterModuleActionCall(std::string_view module, std::string_view action, Hook hook) {
    ModuleRegistry().After(module, action, std::move(hook));
}

Result<std::any> CallModuleAction(std::string_view module, std::string_view action, Args args) {
    return ModuleRegistry().Call(module, action, std::move(args));
}

Result<std::any> CallModuleAction(std::string_view module, std::string_view action, std::any arg) {
    return ModuleRegistry().Call(module, action, std::move(arg));
}

}  // namespace pl::core
