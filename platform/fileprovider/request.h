// Request: the system's description of who asked for a request. The
// extension receives it with every request and reads nothing of it; it
// exists so that the interfaces keep their shape should it ever carry
// something.
#pragma once

namespace vantrel::fp {

struct Request {};

}  // namespace vantrel::fp
