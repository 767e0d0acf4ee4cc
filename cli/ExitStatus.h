#pragma once

#include "Judge.h"

// The exit statuses, as the manual's table gives them: 2 outranks 3, 3 outranks 1.
inline constexpr int ExitAgree = 0;
inline constexpr int ExitNoAnswer = 1;
inline constexpr int ExitFailure = 2;
inline constexpr int ExitDisagree = 3;

// A run's: a disagreement or a problem outranks a server without an answer. Under --mail
// (findings.MailVerdicts) any kind's disagreement or problem is one too, and a kind some server
// gave no answer for counts as a server without one.
int ExitStatusOf(const TFindings& findings);

// --pane's: whether a server gave no usable reply.
int PaneExitStatus(bool anyUnusable);

// A watch's end: 128 + the signal that stopped it, else what a run of its last round would
// exit with.
int WatchExitStatus(int stopSignal, const TFindings& last);

// --nagios: the monitoring plugins' statuses, and only there.
inline constexpr int NagiosOkStatus = 0;
inline constexpr int NagiosWarningStatus = 1;
inline constexpr int NagiosCriticalStatus = 2;
inline constexpr int NagiosUnknownStatus = 3;
