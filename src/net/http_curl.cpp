/*
 * Runs one HTTP request per call on a fresh libcurl handle, driven through a multi handle so that
 * cancelling the context can interrupt the wait. Do fills a transfer on its stack and hands it to
 * the callbacks, which run on the calling thread: they gather headers, store the body or pass it
 * to the sink, and can stop the transfer by their return value. Afterwards Do turns the curl
 * result, the flags in the transfer and the state of the context into a response or an error. No
 * handle is kept between calls, so connections are not reused.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stop_token>

#include "base/env.h"
#include "base/text.h"
#include "base/useragent.h"
#include "net/http.h"

namespace net {

namespace {

// libcurl's global setup has to come before its other calls; call_once lets several threads make
// their first request together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct transfer {
  const Request* req;
  const base::Context* ctx;
  Response resp;
  bool sinkFailed = false;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR;
// Do tells a full buffer from a failing sink by the two flags.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t len = size * n;
  if (t->req->sink) {
    if (!t->req->sink(std::string_view(data, len))) {
      t->sinkFailed = true;
      return 0;
    }
    return len;
  }
  // The body never grows past maxBody, so this cannot wrap. With maxBody 10 and 8 bytes held, room
  // is 2: a chunk of 5 leaves 2 bytes kept and truncated set, while a chunk of 2 fits exactly and
  // is no truncation.
  const size_t room = t->req->maxBody - t->resp.body.size();
  if (len > room) {
    // Keep what fits and stop reading: the rest is not wanted.
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // A status line starts the headers of a response (again after a redirect or a 100).
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. Past 100 headers the rest are dropped
  // without failing the request.
  if (colon == std::string_view::npos || t->resp.headers.size() >= 100) return size * n;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return std::string(v);
  };
  t->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  globalInit();
  if (ctx.Done()) return base::Fail(ctx.Err());
  const std::string what = req.method + " " + req.url;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail(base::Error::New("out of memory").Wrap(what));

  transfer t{&req, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [k, v] : req.headers) {
    // On failure the old list stays intact and owned. On success the result is the head of the
    // same list, so it must be released before reset, which would otherwise free it.
    curl_slist* l = curl_slist_append(headers.get(), (k + ": " + v).c_str());
    if (!l) return base::Fail(base::Error::New("out of memory").Wrap(what));
    (void)headers.release();
    headers.reset(l);
  }
  const std::string caFile = opts_.caFile.empty() ? base::EnvOr("SSL_CERT_FILE", "") : opts_.caFile;

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    const bool tls = req.url.size() >= 8 && base::EqualFoldASCII(std::string_view(req.url).substr(0, 8), "https://");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, base::UserAgent().c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Without this libcurl does not call the progress function.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req must stay unchanged until the transfer
    // ends; the explicit size lets the body hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      // Setting a body alone would turn the request into a POST; CUSTOMREQUEST above keeps the
      // method asked for.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return base::Fail(base::Error::New("curl_multi_add_handle").Wrap(what));
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // A cancelled context wakes the wait below at once; the progress callback stops a
    // transfer that is in the middle of moving data.
    std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0 || ctx.Done()) break;
      // Returns on socket activity, on curl_multi_wakeup, or after 1000 ms at the latest.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  // The stop callback is gone by now, so nothing else uses the multi handle; the easy handle must
  // leave it before either is cleaned up.
  curl_multi_remove_handle(multi.get(), e);

  // A transfer that completed just before the cancellation still counts as a success.
  if (ctx.Done() && !(finished && result == CURLE_OK)) return base::Fail(ctx.Err());
  if (!finished) return base::Fail(base::Error::New("the transfer did not finish").Wrap(what));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  // A body cut at the limit is a good response, although libcurl reports an error for it.
  if (result == CURLE_WRITE_ERROR && t.resp.truncated) return std::move(t.resp);
  if (result != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (t.sinkFailed) text = "the body could not be stored";
    return base::Fail(base::Error::New(text).Wrap(what));
  }
  return std::move(t.resp);
}

base::Result<Response> PostJSON(const base::Context& ctx, const Client& c, const std::string& url, std::string body) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return c.Do(ctx, req);
}

}  // namespace net
