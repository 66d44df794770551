#pragma once
// Reader of a lane's session file (session.json, sd-session.json,
// torch-session.json, metal-session.json) as the runtime tool writes it.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace session {

struct ReadResult {
  enum class Kind { absent, session, error };
  Kind kind = Kind::absent;
  nlohmann::ordered_json value;  // the session object when kind is session
  std::string error;             // the refusal text when kind is error

  // Callers treat a missing file as a free lane: JSON null.
  const nlohmann::ordered_json& session_or_null() const { return value; }
};

// Absent only when nothing exists at the path; a dangling link, an
// unreadable file or a malformed session is an error, so that a lane is never
// reported free because its owner record could not be read.
ReadResult read(const std::filesystem::path& path);

}  // namespace session
