#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

// Every JSON document from outside the application (tool output, daily-home
// and bundle files, server answers) is read under these bounds: a value
// nested deeper than the depth would exhaust the stack in every recursive
// copy, comparison or writer that later met it, and a longer text would
// hold the reader (often the main thread) and memory for nothing a real
// document needs. Beyond either bound a document is unreadable, like one
// that is no JSON.
namespace records {

// Brackets open at once, as the service's control reader refuses them.
inline constexpr std::size_t outsideJSONDepth = 128;
// Far above any answer, file or report the application reads whole.
inline constexpr std::size_t outsideJSONBytes = 4u << 20;

// Whether `text` is no longer than `maximumBytes` and opens fewer than
// outsideJSONDepth brackets at once (outside strings), counting `openAround`
// brackets a document holding it has open there. One pass, no recursion.
bool withinJSONBounds(std::string_view text, std::size_t maximumBytes = outsideJSONBytes,
                      std::size_t openAround = 0);

// The text as JSON, or a discarded value when it is no JSON or lies beyond
// the bounds. Never throws.
nlohmann::json parseOutsideJSON(std::string_view text, std::size_t maximumBytes = outsideJSONBytes);

}  // namespace records
