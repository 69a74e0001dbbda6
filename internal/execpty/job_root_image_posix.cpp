// The job root program (job_root_main_posix.cpp), built beside the library and kept
// in it as bytes: the host runs it from memory, so no file of it has to be installed
// or found.
#include <string_view>

#ifndef VQ_JOB_ROOT_PROGRAM
#error "VQ_JOB_ROOT_PROGRAM names the built job root program"
#endif

__asm__(
    ".pushsection .rodata\n"
    ".balign 64\n"
    ".hidden vq_job_root_program\n"
    "vq_job_root_program:\n"
    ".incbin \"" VQ_JOB_ROOT_PROGRAM
    "\"\n"
    ".hidden vq_job_root_program_end\n"
    "vq_job_root_program_end:\n"
    ".popsection\n");

extern "C" const char vq_job_root_program[];
extern "C" const char vq_job_root_program_end[];

namespace vq::execpty::detail {

std::string_view jobRootProgram() {
  return {vq_job_root_program,
          static_cast<std::size_t>(vq_job_root_program_end - vq_job_root_program)};
}

}  // namespace vq::execpty::detail
