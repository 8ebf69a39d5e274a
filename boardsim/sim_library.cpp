// The board library the simulator plays, and the module that holds the current library's own two
// functions (sim_library.h).

#include "sim_library.h"

#include <cstdio>
#include <type_traits>

#include <dlfcn.h>

#include "board_library.h"
#include "rp_sim_current.h"
#include "sim_board.h"

namespace boardsim {
namespace {

// The module's decimation call is what the firmware takes it for.
static_assert(std::is_same_v<decltype(&rp_AcqSetDecimationFactor), rp_AcqSetDecimationFactor_call>);

using bind_call = void (*)(const rp_sim_current_calls*);

constexpr rp_sim_current_calls entry_points = {acq_set_decimation_factor, acq_get_decimation_factor};

// Where the build put librp_sim_current.so; empty in a simulator built as librp.so on its own.
constexpr char module_path[] = RP_SIM_CURRENT_MODULE;

bind_call visible_bind() { return reinterpret_cast<bind_call>(dlsym(RTLD_DEFAULT, "rp_sim_current_bind")); }

void load_module() {
  if (module_path[0] == '\0') {
    std::fputs("boardsim: this simulator has no librp_sim_current.so: it plays the older board library\n", stderr);
    return;
  }
  if (dlopen(module_path, RTLD_NOW | RTLD_GLOBAL) == nullptr)
    std::fprintf(stderr, "boardsim: %s: it plays the older board library\n", dlerror());
}

}  // namespace

bool library_play(board& b, rp_sim_library_kind kind) {
  // Never unloaded: once the process has looked its functions up by name, the loader keeps the
  // module whatever dlclose says, so the older library could not be played again all the same.
  if (kind == rp_sim_library_current && visible_bind() == nullptr) load_module();
  const bind_call bind = visible_bind();
  if (bind != nullptr) bind(&entry_points);
  b.library = bind != nullptr ? rp_sim_library_current : rp_sim_library_older;
  return b.library == kind;
}

}  // namespace boardsim
