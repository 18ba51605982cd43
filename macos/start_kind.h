#pragma once

namespace lumivarde {

// The verification flag: a verification start confirms the desk it started
// and stops it again; a normal start opens the desk's window.
enum class StartKind { normal, verification };

}  // namespace lumivarde
