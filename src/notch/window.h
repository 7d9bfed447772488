// The notch window: its making, its one copy a screen, and the selection
// that marks it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>

// One notch a screen: the selection "_ORVANE_NOTCH_S<screen>" marks the
// copy that runs. True when a live client owns it.
bool other_instance_running();
// The server's time, from a PropertyNotify that w is made to receive; w's
// own event_mask is selected again afterwards. Nothing when no answer came
// within timeout_ms (w destroyed, a server that does not answer). A round
// trip: for the start only.
inline constexpr int server_time_timeout_ms = 1000;
std::optional<Time> server_time(Window w, long event_mask, int timeout_ms = server_time_timeout_ms);
// What a claim of the selection, or the making of a window, came to.
enum class claim_result {
  claimed,     // this copy holds the screen
  other_copy,  // another client holds it: this copy leaves
  failed,      // the window died under the claim: try again later
};
// Takes the selection for owner at the server time when, unless another
// client holds it; the first of two copies that claim together keeps it.
// Sets instance_selection and instance_time.
claim_result claim_instance(Window owner, Time when);
// Answers a SelectionRequest of the held selection, as a manager selection
// answers (TARGETS, MULTIPLE, TIMESTAMP; anything else refused).
void answer_selection_request(const XSelectionRequestEvent& request);

// Makes the notch window and claims the screen's selection for it, leaving
// it unmapped: the frame loop maps it once nothing covers it. Also makes
// blank_cursor the first time. Called again for a window that another
// client destroyed. notch_window is 0 unless the result is claimed.
claim_result create_notch_window();
// The same for a window another client destroyed, without waiting: the
// window is made at once and claims the screen when the server's time
// comes (note_notch_stamp); until then it is pending and not shown.
void remake_notch_window();
bool notch_claim_pending();
// A PropertyNotify that may bring the pending window its time: the claim's
// outcome when it did, nothing for any other event.
std::optional<claim_result> note_notch_stamp(const XPropertyEvent& e);
// The pending window was destroyed before its time came.
void forget_notch_claim();
// Maps the notch window, asking the first time for it to be kept above.
void map_notch_window();
// A window is made again at most this often while others keep destroying
// it.
inline constexpr int64_t remake_interval_ms = 100;
