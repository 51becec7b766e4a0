// Type classification shared by the generic code that walks field tables (printing, JSON,
// configuration decoding, row mapping): one definition of "a list", "a map", "a pointer".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace core {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// std::map only: iterates in key order.
template <class T>
struct IsOrderedMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsOrderedMap<std::map<K, V, C, A>> : std::true_type {};

// std::map or std::unordered_map.
template <class T>
struct IsMap : IsOrderedMap<T> {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What a pointer-like value (raw pointer, shared_ptr, unique_ptr, optional) refers to; void
// for anything else.
template <class T>
struct PointeeOf {
  using type = void;
};
template <class T>
struct PointeeOf<T*> {
  using type = T;
};
template <class T>
struct PointeeOf<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct PointeeOf<std::unique_ptr<T, D>> {
  using type = T;
};
template <class T>
struct PointeeOf<std::optional<T>> {
  using type = T;
};

template <class T>
inline constexpr bool kIsPointerLike = !std::is_void_v<typename PointeeOf<T>::type>;

}  // namespace core
