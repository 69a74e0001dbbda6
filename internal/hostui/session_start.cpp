// Session start-up: consent, host record, claim, session start and local expiry.
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

void Controller::ConsentAndStart() {
  // Interim: sessions start once the relay transport is available.
}

}  // namespace vq::hostui
