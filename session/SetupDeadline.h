// Deadlines of the set-up: every stage between the TCP connect and the ready session waits
// for the server only so long, and so does the whole set-up. A missed deadline, or an answer
// the client cannot use, closes the connection with one console line naming the stage and
// goes the way of a lost connection (a reconnect after nTimeReconnect with fReconnect).
// Session state: the engine reaches it through its hooks (oscar/EngineHooks.h).
#pragma once

#include "oscar/Phase.h"  // SetupStage

// The stage now begins: its deadline starts. The login greeting also starts the deadline of
// the whole set-up.
void BeginSetupStage(SetupStage stage);
// The set-up is over (the session is ready, or it was given up): no deadline runs.
void EndSetupStages();
SetupStage CurrentSetupStage();
// Called on every packet timer tick: a stage (or the whole set-up) past its deadline fails.
void CheckSetupDeadline();
// The current stage failed for the given reason (an unusable answer): the console line, the
// connection closed, the reconnect path. Nothing when no stage runs (it failed already).
void SetupStageFailed(const char* szWhat);
// The connection of the current stage was lost (or its connect failed): only the console
// line, the caller goes on with the loss.
void SetupStageLost(const char* szWhat);

// The deadlines in milliseconds: each stage's, the whole set-up's (from nTimeSetup).
unsigned SetupStageDeadlineMs();
unsigned SetupWholeDeadlineMs();
