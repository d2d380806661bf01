// The JSON library, as every file of the program includes it. Its value, parser and writer
// types are made once, in nlohmann.cpp: a file that only uses them does not generate them
// again, which took about a quarter of the compile time of a typical file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

// Per value type: the writer, the two tree builders, and the reader over the three inputs
// the program parses (a character range, a std::string, a stream).
#define QV_NLOHMANN_DETAIL(X, J)                                                    \
  X template class serializer<J>;                                                   \
  X template class json_sax_dom_parser<J>;                                          \
  X template class json_sax_dom_callback_parser<J>;                                 \
  X template class lexer<J, iterator_input_adapter<const char*>>;                   \
  X template class parser<J, iterator_input_adapter<const char*>>;                  \
  X template class lexer<J, iterator_input_adapter<std::string::const_iterator>>;   \
  X template class parser<J, iterator_input_adapter<std::string::const_iterator>>;  \
  X template class lexer<J, input_stream_adapter>;                                  \
  X template class parser<J, input_stream_adapter>;

// A module built on its own, without the base library, defines QV_NLOHMANN_LOCAL and makes the
// types it uses itself.
#ifndef QV_NLOHMANN_LOCAL
QV_NLOHMANN_INSTANTIATIONS(extern)
#endif
