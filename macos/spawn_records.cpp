#include "spawn_records.h"

namespace lumivarde {

SpawnRecords::~SpawnRecords() {
  if (haveAttributes_) posix_spawnattr_destroy(&attributes_);
  if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
}

Status SpawnRecords::init() {
  if (int err = posix_spawn_file_actions_init(&actions_)) return systemError("posix_spawn", err);
  haveActions_ = true;
  if (int err = posix_spawnattr_init(&attributes_)) return systemError("posix_spawn", err);
  haveAttributes_ = true;
  return success();
}

}  // namespace lumivarde
