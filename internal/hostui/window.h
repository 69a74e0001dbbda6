// The program's one window over a Controller.
#pragma once

#include "internal/base/result.h"

namespace vq::hostui {

class Controller;

// Shows the host window for `controller` and runs the toolkit's main loop on the
// calling thread, which must be the program's main thread, until the controller
// reports exit or the user closes the window. SIGINT and SIGTERM stop the controller
// with exit requested; VELMORO_QUIST_UI_CAPTURE_PNG, when set, writes the window's
// picture to that file after 1.2 s and then stops the same way. Returns the main
// loop's error, none on a normal end. It does not wait for a session teardown that a
// stop started: the caller ends the process. The controller must outlive the call.
Status Run(Controller& controller);

}  // namespace vq::hostui
