// Covers on the web, fetched with libsoup on the tracker's own main context:
// nothing blocks the tracker while a server is slow, and the session takes
// the desktop's proxy settings from GIO's default resolver.
#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "core/handles.h"
#include "media/media.h"

namespace {
constexpr auto http_uri_flags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

struct fetch_job {
  std::string url;  // as the player named it; what done is told
  fetch_done done = nullptr;
  int redirects = 0;
  GCancellable* cancel = nullptr;
  GSource* deadline = nullptr;
  SoupMessage* message = nullptr;
  GInputStream* body = nullptr;
  std::string bytes;
  goffset expected = -1;  // the body's Content-Length, when it has one
};

// Made on the first fetch, on the thread (and context) that asks.
SoupSession* session = nullptr;
// The fetch under way, or null; given-up ones finish on their own.
fetch_job* current = nullptr;

bool http_scheme(const char* scheme) {
  return scheme != nullptr &&
         (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

void finish(fetch_job* job, bool ok) {
  if (job->deadline != nullptr) {
    g_source_destroy(job->deadline);
    g_source_unref(job->deadline);
  }
  if (current == job) current = nullptr;
  if (job->done != nullptr) job->done(job->url, ok ? std::move(job->bytes) : std::string());
  if (job->body != nullptr) g_object_unref(job->body);
  if (job->message != nullptr) g_object_unref(job->message);
  g_object_unref(job->cancel);
  delete job;
}

void send(fetch_job* job, GUri* uri);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<fetch_job*>(data);
  GBytes* chunk = nullptr;
  {
    error_slot error;
    chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
  }
  if (chunk == nullptr) {
    finish(job, false);  // failed, timed out or given up
    return;
  }
  gsize size = 0;
  const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  if (size == 0) {
    g_bytes_unref(chunk);
    // A body that ended before its own length is a picture cut short.
    const bool whole = job->expected < 0 || static_cast<goffset>(job->bytes.size()) == job->expected;
    finish(job, !job->bytes.empty() && whole);
    return;
  }
  const bool too_large = job->bytes.size() + size > max_fetched_bytes;
  if (!too_large) job->bytes.append(data_bytes, size);
  g_bytes_unref(chunk);
  if (too_large) {
    finish(job, false);
    return;
  }
  g_input_stream_read_bytes_async(job->body, 64 << 10, G_PRIORITY_DEFAULT, job->cancel, on_read,
                                  job);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<fetch_job*>(data);
  {
    error_slot error;
    job->body = soup_session_send_finish(SOUP_SESSION(source), result, error.out());
  }
  if (job->body == nullptr) {
    finish(job, false);
    return;
  }
  const guint status = soup_message_get_status(job->message);
  SoupMessageHeaders* headers = soup_message_get_response_headers(job->message);
  if (SOUP_STATUS_IS_REDIRECTION(status)) {
    const char* location = soup_message_headers_get_one(headers, "Location");
    GUri* next = nullptr;
    if (location != nullptr && job->redirects < max_fetch_redirects) {
      error_slot error;
      next = g_uri_parse_relative(soup_message_get_uri(job->message), location, http_uri_flags,
                                  error.out());
    }
    if (next == nullptr || !http_scheme(g_uri_get_scheme(next))) {
      if (next != nullptr) g_uri_unref(next);
      finish(job, false);  // too many, or away from the web
      return;
    }
    ++job->redirects;
    g_object_unref(job->body);
    job->body = nullptr;
    g_object_unref(job->message);
    job->message = nullptr;
    send(job, next);
    g_uri_unref(next);
    return;
  }
  const bool too_large =
      soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(max_fetched_bytes);
  if (status != SOUP_STATUS_OK || too_large) {
    finish(job, false);
    return;
  }
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    job->expected = soup_message_headers_get_content_length(headers);
  }
  g_input_stream_read_bytes_async(job->body, 64 << 10, G_PRIORITY_DEFAULT, job->cancel, on_read,
                                  job);
}

// A cover is fetched without credentials: user information in its URL is
// dropped (libsoup would answer a 401 with it, in clear text with Basic).
GUri* without_credentials(GUri* uri) {
  return g_uri_build(g_uri_get_flags(uri), g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri),
                     g_uri_get_port(uri), g_uri_get_path(uri), g_uri_get_query(uri),
                     g_uri_get_fragment(uri));
}

void send(fetch_job* job, GUri* given) {
  GUri* uri = without_credentials(given);
  job->message = soup_message_new_from_uri("GET", uri);
  g_uri_unref(uri);
  // A server that asks for credentials gets none: its 401 is the end.
  g_signal_connect(job->message, "authenticate",
                   G_CALLBACK(+[](SoupMessage*, SoupAuth*, gboolean, gpointer) -> gboolean {
                     return FALSE;
                   }),
                   nullptr);
  // Redirects are followed here, to count them and keep them on the web.
  soup_message_add_flags(job->message, SOUP_MESSAGE_NO_REDIRECT);
  soup_message_headers_replace(soup_message_get_request_headers(job->message), "Accept", "image/*");
  soup_session_send_async(session, job->message, G_PRIORITY_DEFAULT, job->cancel, on_sent, job);
}
}  // namespace

bool fetched_scheme(const char* url) {
  const char* colon = std::strchr(url, ':');
  if (colon == nullptr) return false;
  const std::string scheme(url, static_cast<size_t>(colon - url));
  return http_scheme(scheme.c_str()) && std::strncmp(colon, "://", 3) == 0;
}

void fetch_cover(const std::string& url, fetch_done done) {
  if (current != nullptr) {
    current->done = nullptr;  // given up: its answer no longer counts
    g_cancellable_cancel(current->cancel);
    current = nullptr;
  }
  GUri* uri = nullptr;
  {
    error_slot error;
    uri = g_uri_parse(url.c_str(), http_uri_flags, error.out());
  }
  if (uri == nullptr || !http_scheme(g_uri_get_scheme(uri)) || g_uri_get_host(uri) == nullptr ||
      *g_uri_get_host(uri) == '\0') {
    if (uri != nullptr) g_uri_unref(uri);
    done(url, std::string());
    return;
  }
  if (session == nullptr) {
    // No cookie jar and no cache are added: nothing is kept or written.
    session = soup_session_new_with_options("user-agent", "orvane-notch", "timeout", 5,
                                            "max-conns-per-host", 2, nullptr);
  }
  auto* job = new fetch_job;
  job->url = url;
  job->done = done;
  job->cancel = g_cancellable_new();
  // The whole fetch, redirects and body included, within the limit.
  job->deadline = g_timeout_source_new(fetch_timeout_ms);
  g_source_set_callback(
      job->deadline,
      [](gpointer cancel) {
        g_cancellable_cancel(static_cast<GCancellable*>(cancel));
        return G_SOURCE_REMOVE;
      },
      job->cancel, nullptr);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(job->deadline, context);
  g_main_context_unref(context);
  current = job;
  send(job, uri);
  g_uri_unref(uri);
}

void end_cover_fetches() {
  if (current != nullptr) {
    current->done = nullptr;
    g_cancellable_cancel(current->cancel);
    current = nullptr;
  }
  if (session != nullptr) {
    soup_session_abort(session);
    g_object_unref(session);
    session = nullptr;
  }
}
