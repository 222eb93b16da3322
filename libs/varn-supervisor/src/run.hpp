// The supervision run: private to the library; start_process is the only caller.
#pragma once

#include <cstdint>
#include <memory>

#include "varn/async/queue.hpp"
#include "varn/async/runtime.hpp"
#include "varn/platform/process.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::supervisor {

async::Task<void> run_supervision(std::shared_ptr<Supervisor> supervisor,
                                  std::unique_ptr<platform::ChildProcess> process, std::uint64_t started_ms,
                                  async::Receiver<SupervisorRequest> requests);

}  // namespace varn::supervisor
