#include "ndi_sender.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "frame_pump.h"
#include "platform.h"
#include "shared_library.h"

namespace lumivarde {
namespace {

struct RuntimeFunctions {
  NDIlibInitializeFn initialize = nullptr;
  NDIlibDestroyFn destroy = nullptr;
  NDIlibSendCreateFn sendCreate = nullptr;
  NDIlibSendDestroyFn sendDestroy = nullptr;
  NDIlibSendVideoFn sendVideo = nullptr;
};

// The binder's failure in this mode's words.
template <class Fn>
Status bindRuntimeFunction(const SharedLibrary& library, const char* name, Fn& slot) {
  Status bound = bindFunction(library, name, slot);
  if (!bound.ok()) return wrapError(std::string("find ") + name + " in the Mac NDI Runtime: ", bound.takeError());
  return success();
}

// All five or none: no runtime function may run before every one is bound.
Status bindAll(const SharedLibrary& library, RuntimeFunctions& fns) {
  if (Status bound = bindRuntimeFunction(library, "NDIlib_initialize", fns.initialize); !bound.ok()) return bound;
  if (Status bound = bindRuntimeFunction(library, "NDIlib_destroy", fns.destroy); !bound.ok()) return bound;
  if (Status bound = bindRuntimeFunction(library, "NDIlib_send_create", fns.sendCreate); !bound.ok()) return bound;
  if (Status bound = bindRuntimeFunction(library, "NDIlib_send_destroy", fns.sendDestroy); !bound.ok())
    return bound;
  return bindRuntimeFunction(library, "NDIlib_send_send_video_v2", fns.sendVideo);
}

// Runs a teardown step when it goes out of scope: the step is owed from the
// guard's declaration on, and guards end in reverse order of declaration.
template <class Step>
class ScopeExit {
 public:
  explicit ScopeExit(Step step) : step_(std::move(step)) {}
  ~ScopeExit() { step_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Step step_;
};

NdiSender createSender(NDIlibSendCreateFn sendCreate, const std::string& sourceName) {
  // The runtime gets its own zero-terminated copy, alive until create returns.
  std::vector<char> name(sourceName.begin(), sourceName.end());
  name.push_back('\0');
  senderOptions options{};
  options.name = name.data();
  options.groups = nullptr;
  options.clockVideo = false;
  options.clockAudio = false;
  return sendCreate(&options);
}

}  // namespace

Status sendNDI(const std::string& libraryPath, const std::string& sourceName) {
  // First of all: it may re-run the launcher as x86_64 for the library.
  if (Status fits = matchArchitectureOf(libraryPath); !fits.ok())
    return wrapError("load the Mac NDI Runtime: ", fits.takeError());
  // Each teardown is declared once it is owed, so that they run in reverse:
  // the sender, then the runtime, then the library. The frame pump has
  // stopped its ticker by the time it returns.
  Result<SharedLibrary> library = SharedLibrary::open(libraryPath);
  if (!library.ok()) return wrapError("load the Mac NDI Runtime: ", library.takeError());

  RuntimeFunctions runtime;
  if (Status bound = bindAll(library.value(), runtime); !bound.ok()) return bound;

  if (runtime.initialize() == 0) return Error{"the Mac NDI Runtime could not initialize"};
  const ScopeExit shutDownRuntime([&runtime] { runtime.destroy(); });

  const NdiSender sender = createSender(runtime.sendCreate, sourceName);
  if (!sender) return Error{"could not create the Mac NDI source"};
  const ScopeExit destroySender([&runtime, sender] { runtime.sendDestroy(sender); });

  return runFramePump(sender, runtime.sendVideo, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace lumivarde
