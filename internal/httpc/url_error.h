// The error detail of a failed HTTP request: which operation on which URL. The
// failure itself is the error's cause.
#pragma once

#include <string>

namespace vq::httpc {

struct URLError {
  std::string op;   // "Get", "Post", ...
  std::string url;  // the request's URL
};

}  // namespace vq::httpc
