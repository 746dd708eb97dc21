// The one check of the pictures imported before a still's EXIF orientation and a video's
// display rotation were read. Every folder that owes it (a row of its library's
// orientation_checks table, written by the main database's migration) gets one
// "correct_orientation" task, which records each picture's size as it is shown and redraws
// the thumbnail of each still that its orientation turns or mirrors. Blocking functions: run
// them on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/context.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace varnica::services::task_queue {

// Queues the task of every folder that owes the check, in every open library (a task already
// waiting for the folder counts), and forgets the rows of folders no longer watched. A
// library or a task that fails is logged and the others go on. Gives the number queued.
std::size_t queue_orientation_checks(const db::LibraryRegistry& libraries, WakeSignal& wake);

// The task body for the payload's folder ("directory_id", "directory_path"). The folder's row
// goes once every picture was checked; a folder on a drive that is offline, or a run that is
// cancelled, keeps it for the next start, and a folder no longer watched loses it.
AppResult<void> run_orientation_check(const TaskContext& context, db::Library& library,
                                      const nlohmann::json& payload,
                                      const CancellationToken& token);

}  // namespace varnica::services::task_queue
