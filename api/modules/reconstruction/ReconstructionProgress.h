// The reconstruction module's progress reporting to the host: the process-wide list of progress
// callbacks (fed from the reconstructor's "Status" events), the one semantic progress callback and the
// stage and percent of the semantic fusion and scene-object export, and the colouring of live mesh
// vertices by semantic label.
#pragma once

#include <cstdint>
#include <utility>

#include "QuorKX_API.h"

struct EventData;

namespace quorkx {

// Appends the callback unless it is listed already; false for null.
bool AddProgressCallback(ReconstructionProgressCallback callback);
// Stores the callback; true when it differs from the one stored (the caller then logs it).
bool SetSemanticProgressCallback(SemanticProgressCallback callback);
SemanticProgressCallback SemanticProgressListener();
// Empties the progress list and clears the semantic progress callback, for the whole process.
void ClearProgressCallbacks();
int ProgressCallbackCount();

// The integer a progress message carries: its leading decimal number, 0 when it starts with none.
int ProgressValue(const char* message);

// Registered on the reconstructor's "Status" handler: each information event goes to every progress
// callback, in list order, as (code, value of the message).
void OnProgressEvent(const EventData* event);
// Calls every progress callback, in list order, with (code, value): the module's own reports.
void ReportProgress(int code, int value);

// Registered on the reconstructor's "SemanticFusionProgress" handler: the event's (code, value) becomes
// the semantic progress pair unless it would move the stage or the percent back.
void OnSemanticFusionProgress(const EventData* event);
std::pair<unsigned, int> SemanticProgress();
// Events the "SemanticFusionProgress" handler delivered so far, those the pair ignores included: an
// export whose events keep coming is making progress.
uint64_t SemanticEventCount();
void SetSemanticProgress(unsigned stage, int percent);

// The six classes of the semantic export, in the order of the instance limits: floor, wall, ceiling,
// chair, table, bed; and their bit mask (bit i for label i).
constexpr int kSemanticClasses[SemanticInstance_Count] = {SemanticLabel_Floor,   SemanticLabel_Wall,
                                                          SemanticLabel_Ceiling, SemanticLabel_Chair,
                                                          SemanticLabel_Table,   SemanticLabel_Bed};
constexpr unsigned kSemanticClassMask = (1u << SemanticLabel_Floor) | (1u << SemanticLabel_Wall) |
                                        (1u << SemanticLabel_Ceiling) | (1u << SemanticLabel_Chair) |
                                        (1u << SemanticLabel_Table) | (1u << SemanticLabel_Bed);
static_assert(kSemanticClassMask == 0x143A, "bits 1, 3, 4, 5, 10 and 12");

// Paints bytes 12 to 14 of each 16-byte vertex by the label in byte 15: a class whose limit is above 0
// gets its colour, every other vertex dark grey. Positions and labels are left as they are.
void ColourVerticesByLabel(unsigned char* vertices, uint32_t count,
                           const int32_t limits[SemanticInstance_Count]);

}  // namespace quorkx
