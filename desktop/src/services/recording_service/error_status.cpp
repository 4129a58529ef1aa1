/*
 * Answers two yes-or-no questions about a failed request by reading one field each of what
 * classify_failure returns.
 */
#include "services/recording_service/error_status.h"

#include "services/recording_service/upload_failures.h"

namespace app_lib::recording_service {

bool ends_locally(const AppError& error) { return classify_failure(error).ends_locally; }

bool meeting_gone(const AppError& error) { return classify_failure(error).meeting_gone; }

}  // namespace app_lib::recording_service
