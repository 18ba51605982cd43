#pragma once

// The two records that one posix_spawn call reads.

#include <spawn.h>

#include "error.h"

namespace lumivarde {

// Owns the file actions and the attributes of one start; each is destroyed
// once, and only if it was made.
class SpawnRecords {
 public:
  SpawnRecords() = default;
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
  ~SpawnRecords();

  // Makes both records; fails with "posix_spawn: <reason>". Call once.
  Status init();

  // Valid once init succeeded.
  posix_spawn_file_actions_t& actions() { return actions_; }
  posix_spawnattr_t& attributes() { return attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool haveActions_ = false;
  bool haveAttributes_ = false;
};

}  // namespace lumivarde
