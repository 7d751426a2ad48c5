// The box of one session: a fresh temporary folder with the session's scratch space and volumes,
// and the box its processes run in. Released when the session (or login) ends.
#pragma once

#include <optional>
#include <string>

#include "agent/access/isolation.h"

namespace corvella_agent::access {

class Place {
 public:
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { release(); }

  // Releases the scratch space (when there is one), then removes the temporary folder.
  void release();

  std::string holder;            // the temporary folder "corvella-session-..."
  std::optional<Ground> ground;  // the prepared scratch space and volumes
  BoxSpec box;
  bool open = false;  // runs on the host, without the box
};

}  // namespace corvella_agent::access
