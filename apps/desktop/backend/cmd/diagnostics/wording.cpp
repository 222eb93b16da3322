/*
 * Builds the two errors a diagnostics export can end in: one translated from the failure of the
 * report writer, one for a refused destination. Both name the same operation and component, and
 * both keep the plain cause as technical text beside the words for the user.
 */
#include "cmd/diagnostics/wording.hpp"

#include "core/wording.hpp"

namespace varn::desktop::cmd {

VarnError export_report_user_error(const diagnostics::ReportError& error) {
  // Disk failures take the shared I/O wording; the rest become an internal error that points to
  // the logs.
  if (error.is_io())
    return io_user_error(error.io_error(), ErrorComponent::diagnostics, kExportOperation, "the report");
  return make_error(ErrorKind::internal, ErrorComponent::diagnostics, kExportOperation)
      .set_message("VARN couldn't build the report",
                   "The diagnostic report could not be written. Your VARN logs are still available directly.")
      .set_technical_text(error.message())
      .add_action(Remedy::openLogs)
      .add_action(Remedy::showDetails);
}

VarnError unchosen_destination_error() {
  return make_error(ErrorKind::invalid, ErrorComponent::diagnostics, kExportOperation)
      .set_message("VARN won't save the report there",
                   "VARN saves a diagnostic report only where you chose to save it in the save dialog. Save the "
                   "report again and pick the place there.")
      .set_technical_text("the destination was not chosen in a save dialog")
      .add_action(Remedy::retry);
}

}  // namespace varn::desktop::cmd
