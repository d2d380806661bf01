// The JSON library, as every file of the program includes it. Its value, parser and writer
// types are made once, in nlohmann.cpp: a file that only uses them does not generate them
// again, which took about a quarter of the compile time of a typical file.
#pragma once

#include <concepts>
#include <istream>
#include <ostream>
#include <string>

// No stream reads into a JSON value: the library's own (`in >> value`) would skip the bounds of
// base/json.h, whatever the stream and however the value was declared. A file that includes the
// library before this header gets its readers; the check below stops that file's build.
#ifndef JSON_NO_IO
#define JSON_NO_IO
#endif
#include <nlohmann/json.hpp>

namespace nlohmann {

// JSON text becomes a value through ParseJsonBounded and its siblings (base/json.h) only.
template <class S, class J>
  requires std::derived_from<S, std::istream> && detail::is_basic_json<J>::value
S& operator>>(S& in, J& value) = delete;

// A value is still written to a stream (a log line, a test's failure message) as its text.
template <class J>
  requires detail::is_basic_json<J>::value
std::ostream& operator<<(std::ostream& out, const J& value) {
  return out << value.dump();
}

}  // namespace nlohmann

namespace qv {
template <class J>
concept StreamReadsJson = requires(std::istream& in, J& value) { in >> value; };
static_assert(!StreamReadsJson<nlohmann::json> && !StreamReadsJson<nlohmann::ordered_json>,
              "the JSON library was included before base/nlohmann.h, with its stream readers");
}  // namespace qv

// The explicit instantiations below name the library's own classes; they follow its layout
// and its two value types (nlohmann::json and nlohmann::ordered_json).
#define QV_NLOHMANN_INSTANTIATIONS(X)                                                          \
  namespace nlohmann {                                                                         \
  X template class basic_json<>;                                                               \
  X template class basic_json<nlohmann::ordered_map>;                                          \
  namespace detail {                                                                           \
  QV_NLOHMANN_DETAIL(X, json)                                                                  \
  QV_NLOHMANN_DETAIL(X, ordered_json)                                                          \
  }                                                                                            \
  }

// Per value type: the writer, the two tree builders, and the reader over the two inputs the
// program parses (a character range, a std::string).
#define QV_NLOHMANN_DETAIL(X, J)                                                    \
  X template class serializer<J>;                                                   \
  X template class json_sax_dom_parser<J>;                                          \
  X template class json_sax_dom_callback_parser<J>;                                 \
  X template class lexer<J, iterator_input_adapter<const char*>>;                   \
  X template class parser<J, iterator_input_adapter<const char*>>;                  \
  X template class lexer<J, iterator_input_adapter<std::string::const_iterator>>;   \
  X template class parser<J, iterator_input_adapter<std::string::const_iterator>>;

// A module built on its own, without the base library, defines QV_NLOHMANN_LOCAL and makes the
// types it uses itself.
#ifndef QV_NLOHMANN_LOCAL
QV_NLOHMANN_INSTANTIATIONS(extern)
#endif
