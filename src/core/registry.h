#pragma once
// The map from API action names to handler methods. A handler type lists its exported methods
// once, at start-up, from an explicit init function:
//
//   void RegisterConfigModule() {
//       static Config instance;
//       pl::core::RegisterModule(&instance, "Config",
//                                {PL_METHOD(Config, GetConfig), PL_METHOD(Config, SetPort)});
//   }
//
// The action key is SnakeCase(type + "/" + method): config/get_config. Calls by name check the
// number and the types of the arguments (held in std::any) before the method runs. A parameter
// of reference or pointer type T takes an argument holding T*; a parameter of type std::any
// takes anything.
#include <any>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/response.h"

namespace pl::core {

using Args = std::vector<std::any>;
using Hook = std::function<void()>;

namespace detail {

std::string TypeName(const std::type_info& t);
std::string ArgTypeName(const std::any& a);
Err CountError(size_t want, size_t got);
Err TypeError(size_t index, const std::string& want, const std::string& got);

template <class T> struct IsResult : std::false_type {};
template <class T> struct IsResult<Result<T>> : std::true_type {};

// How one parameter of type P is taken from an argument: std::any takes anything; a pointer
// U* takes a U* (null too); a reference U& takes a non-null U*; const U& takes a U or a
// non-null pointer to one; a value U takes exactly a U.
template <class P>
struct Param {
    using D = std::remove_cvref_t<P>;
    static constexpr bool kAny = std::is_same_v<D, std::any>;
    static constexpr bool kPointer = std::is_pointer_v<D>;
    static constexpr bool kMutableRef = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
    static constexpr bool kConstRef = std::is_lvalue_reference_v<P> && std::is_const_v<std::remove_reference_t<P>>;
    using U = std::conditional_t<kPointer, std::remove_pointer_t<D>, D>;  // may be const for pointers
    using UM = std::remove_const_t<U>;

    static std::string Name() {
        if constexpr (kAny) return "any";
        else if constexpr (kPointer || kMutableRef) return TypeName(typeid(UM*));
        else return TypeName(typeid(D));
    }
    template <class X>
    static bool Holds(const std::any& a) {
        return a.type() == typeid(X);
    }
    template <class X>
    static bool HoldsNonNull(const std::any& a) {
        return a.type() == typeid(X*) && std::any_cast<X*>(a) != nullptr;
    }
    static bool Accepts(const std::any& a) {
        if constexpr (kAny) return true;
        else if constexpr (kPointer && std::is_const_v<U>) return Holds<UM*>(a) || Holds<const UM*>(a);
        else if constexpr (kPointer) return Holds<UM*>(a);
        else if constexpr (kMutableRef) return HoldsNonNull<UM>(a);
        else if constexpr (kConstRef) return Holds<D>(a) || HoldsNonNull<D>(a) || HoldsNonNull<const D>(a);
        else return Holds<D>(a);
    }
    static decltype(auto) Get(std::any& a) {
        if constexpr (kAny) {
            return (a);
        } else if constexpr (kPointer) {
            if constexpr (std::is_const_v<U>)
                if (a.type() == typeid(const UM*)) return static_cast<D>(std::any_cast<const UM*>(a));
            return static_cast<D>(std::any_cast<UM*>(a));
        } else if constexpr (kMutableRef) {
            return static_cast<UM&>(*std::any_cast<UM*>(a));
        } else if constexpr (kConstRef) {
            if (a.type() == typeid(D*)) return static_cast<const D&>(*std::any_cast<D*>(a));
            if (a.type() == typeid(const D*)) return static_cast<const D&>(*std::any_cast<const D*>(a));
            return static_cast<const D&>(*std::any_cast<D>(&a));
        } else {
            return static_cast<D&&>(*std::any_cast<D>(&a));
        }
    }
};

// A result value as the registry hands it on: replies as ResponsePtr.
template <class R>
std::any Wrap(R&& r) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_convertible_v<D, ResponsePtr>) return std::any(ResponsePtr(std::forward<R>(r)));
    else return std::any(std::forward<R>(r));
}

}  // namespace detail

// One registered method: how to call it on its instance with a list of arguments.
struct Method {
    std::function<Result<std::any>(Args&)> call;
    std::vector<std::string> param_types;
    size_t argsNum = 0;
};

// A method of handler type T, named for registration (see PL_METHOD).
template <class T>
struct MethodDef {
    std::string_view name;
    std::function<Result<std::any>(T*, Args&)> invoke;
    std::vector<std::string> param_types;

    template <class R, class... P>
    MethodDef(std::string_view n, R (T::*m)(P...)) : name(n) { Bind<R, P...>([m](T* self, auto&&... a) -> R { return (self->*m)(std::forward<decltype(a)>(a)...); }); }
    template <class R, class... P>
    MethodDef(std::string_view n, R (T::*m)(P...) const) : name(n) { Bind<R, P...>([m](T* self, auto&&... a) -> R { return (self->*m)(std::forward<decltype(a)>(a)...); }); }
    template <class R, class... P>
    MethodDef(std::string_view n, R (T::*m)(P...) noexcept) : name(n) { Bind<R, P...>([m](T* self, auto&&... a) -> R { return (self->*m)(std::forward<decltype(a)>(a)...); }); }
    template <class R, class... P>
    MethodDef(std::string_view n, R (T::*m)(P...) const noexcept) : name(n) { Bind<R, P...>([m](T* self, auto&&... a) -> R { return (self->*m)(std::forward<decltype(a)>(a)...); }); }

private:
    template <class R, class... P, class F>
    void Bind(F f) {
        param_types = {detail::Param<P>::Name()...};
        invoke = [f](T* self, Args& args) -> Result<std::any> {
            constexpr size_t n = sizeof...(P);
            if (args.size() != n) return detail::CountError(n, args.size());
            return Check<R, P...>(f, self, args, std::index_sequence_for<P...>{});
        };
    }
    template <class R, class... P, class F, size_t... I>
    static Result<std::any> Check(F& f, T* self, Args& args, std::index_sequence<I...>) {
        Err err;
        ((err || detail::Param<P>::Accepts(args[I])
              ? void()
              : void(err = detail::TypeError(I, detail::Param<P>::Name(), detail::ArgTypeName(args[I])))),
         ...);
        if (err) return err;
        if constexpr (std::is_void_v<R>) {
            f(self, detail::Param<P>::Get(args[I])...);
            return std::any();
        } else if constexpr (detail::IsResult<std::remove_cvref_t<R>>::value) {
            auto r = f(self, detail::Param<P>::Get(args[I])...);
            if (!r.ok()) return r.err();
            return detail::Wrap(std::move(r).value());
        } else {
            return detail::Wrap(f(self, detail::Param<P>::Get(args[I])...));
        }
    }
};

#define PL_METHOD(Type, name) ::pl::core::MethodDef<Type>(#name, &Type::name)

class Registry {
public:
    // Adds every listed method whose name begins with a capital letter under
    // SnakeCase(type_name + "/" + name); an existing key is replaced. The instance must outlive
    // the registry (or be given as a shared pointer).
    template <class T>
    void RegisterMethods(T* instance, std::string_view type_name, std::initializer_list<MethodDef<T>> methods) {
        RegisterBound(instance, nullptr, type_name, methods);
    }
    template <class T>
    void RegisterMethods(std::shared_ptr<T> instance, std::string_view type_name,
                         std::initializer_list<MethodDef<T>> methods) {
        RegisterBound(instance.get(), instance, type_name, methods);
    }

    // Appends a hook that runs after every call of the action (also unregistered ones).
    void After(std::string_view module, std::string_view action, Hook hook);

    // Calls module/action. No arguments count as an empty list; a value that is not a list
    // (Args) counts as a list of one value. Errors: "api不存在：<key>" (no hook runs), the count
    // and type errors (hooks run), or the method's own error. A failure thrown by the method
    // runs the hooks and goes on up.
    Result<std::any> Call(std::string_view module, std::string_view action);
    Result<std::any> Call(std::string_view module, std::string_view action, Args args);
    Result<std::any> Call(std::string_view module, std::string_view action, std::any arg);

    // Registered keys (sorted) and one method record.
    std::vector<std::string> Keys() const;
    const Method* Find(std::string_view key) const;

private:
    // `keep` holds a shared instance alive as long as its methods are registered.
    template <class T>
    void RegisterBound(T* instance, std::shared_ptr<void> keep, std::string_view type_name,
                       std::initializer_list<MethodDef<T>> methods) {
        for (const auto& m : methods) {
            if (m.name.empty() || m.name.front() < 'A' || m.name.front() > 'Z') continue;
            Method rec;
            rec.param_types = m.param_types;
            rec.argsNum = m.param_types.size();
            rec.call = [instance, keep, fn = m.invoke](Args& args) { return fn(instance, args); };
            Add(std::string(type_name) + "/" + std::string(m.name), std::move(rec));
        }
    }
    void Add(std::string name, Method m);
    Result<std::any> CallKey(const std::string& key, Args& args);
    void callAfter(const std::string& key);

    std::unordered_map<std::string, Method> methods_;
    mutable std::shared_mutex after_mu_;
    std::unordered_map<std::string, std::vector<Hook>> after_;
};

// The registry of the whole process.
Registry& ModuleRegistry();

template <class T>
void RegisterModule(T* instance, std::string_view type_name, std::initializer_list<MethodDef<T>> methods) {
    ModuleRegistry().RegisterMethods(instance, type_name, methods);
}
template <class T>
void RegisterModule(std::shared_ptr<T> instance, std::string_view type_name,
                    std::initializer_list<MethodDef<T>> methods) {
    ModuleRegistry().RegisterMethods(std::move(instance), type_name, methods);
}
void AfterModuleActionCall(std::string_view module, std::string_view action, Hook hook);
Result<std::any> CallModuleAction(std::string_view module, std::string_view action, Args args = {});
Result<std::any> CallModuleAction(std::string_view module, std::string_view action, std::any arg);

}  // namespace pl::core
