// What one consent's SSH connections serve: the channel handlers that the SSH layer
// routes a session channel's requests to, made once per consent over the host's
// terminal, command runner, SFTP server and screenshot service.
//
// Usage:
//   auto services = std::make_shared<const sshcore::SessionServices>(
//       hostui::NewSessionServices(terminal, screenshots, home_dir));
//   opts.services = services;  // every connection of the session shares them
#pragma once

#include <memory>
#include <string>

#include "internal/execpty/terminal.h"
#include "internal/screenshot/service.h"
#include "internal/sshcore/session.h"

namespace vq::hostui {

// Shells attach to `terminal`, commands run by execpty::RunCommand in `home_dir` (the
// host's current directory when it is empty, as the terminal's shell does), SFTP is
// served in `home_dir`, screenshots by `screenshots`. A null terminal or service, and
// SFTP without a home directory, are left empty, so that the channel's request is
// refused. The handlers share the terminal and the service; they may be used from
// any thread.
sshcore::SessionServices NewSessionServices(std::shared_ptr<execpty::Terminal> terminal,
                                            std::shared_ptr<screenshot::Service> screenshots,
                                            const std::string& home_dir);

}  // namespace vq::hostui
