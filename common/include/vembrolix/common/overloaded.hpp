#pragma once

// The visitor of a variant made of one lambda per alternative: std::visit(Overloaded{...}, value).

namespace vembrolix::common {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace vembrolix::common
