// The fetcher: worker threads that fill resources from their remote URLs
// over HTTP (Poco), and the remote requests of the proxy VFS.

#include "TrackFetcher.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <istream>

#include "DaxLogEx.h"
#include "TrackStore.h"

namespace {

const DaxLogEx::Description kTrackFetcherLogDescription = {"Velmora/engine/trackstorage/fetch", "DaxTrackFetcher",
                                                           0};
const DaxLogEx::Logger s_trackFetcherLog(kTrackFetcherLogDescription);

// Every wait on a remote server is bounded.
const long kFetchTimeoutSeconds = 5;
const size_t kFetchChunk = 64 * 1024;

}  // namespace

namespace trackstore {

VelmoraError CheckRemoteUrl(const std::string& url) {
  try {
    Poco::URI uri(url);
    if ((uri.getScheme() == "http" || uri.getScheme() == "https") && !uri.getHost().empty()) return DAX_OK;
  } catch (const Poco::Exception&) {
  }
  // The URL itself may carry a token: only its scheme reaches the log.
  std::string scheme = url.substr(0, url.find(':'));
  if (scheme.size() > 16) scheme = scheme.substr(0, 16);
  DAXLOG(s_trackFetcherLog, DaxLogEx::LEVEL_WARNING, "a remote URL of scheme \"%s\": only http and https are fetched: %e",
         scheme.c_str(), DAXERR_INVALID_ARG);
  return DAXERR_INVALID_ARG;
}

VelmoraError MapHttpStatus(int status) {
  if (status == 404) return DAXERR_NOT_FOUND_OBJECT;
  return DAXERR_CORRUPT;
}

RemoteRequest::RemoteRequest() = default;
RemoteRequest::~RemoteRequest() = default;

void RemoteRequest::Abort() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_aborted = true;
  // Only a connected socket is shut down (a read waiting on it ends at
  // once); closing it here would free a descriptor the reading thread still
  // uses. A connection still being made is bounded by its time-out and is
  // given up right after.
  if (m_session && m_connected) {
    try {
      m_session->socket().shutdown();
    } catch (const Poco::Exception&) {
    }
  }
}

VelmoraError RemoteRequest::Send(const std::string& url, const std::string& method, uint64_t first, uint64_t last,
                                 const std::vector<std::string>& headers, long timeout_ms) {
  VelmoraError err = CheckRemoteUrl(url);
  if (err) return err;
  try {
    Poco::URI uri(url);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https")
      session.reset(new Poco::Net::HTTPSClientSession(uri.getHost(), uri.getPort()));
    else
      session.reset(new Poco::Net::HTTPClientSession(uri.getHost(), uri.getPort()));
    Poco::Timespan timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    session->setTimeout(timeout, timeout, timeout);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_aborted) return DAXERR_CANCELLED;
      m_session = std::move(session);
    }
    std::string target = uri.getPathEtc();
    if (target.empty()) target = "/";
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (method == Poco::Net::HTTPRequest::HTTP_GET && (first > 0 || last != dax::range::kMaxByteOffset)) {
      request.set("Range", "bytes=" + std::to_string(first) + "-" +
                               (last == dax::range::kMaxByteOffset ? std::string() : std::to_string(last)));
    }
    for (const std::string& header : headers) {
      size_t colon = header.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      request.set(header.substr(0, colon), value);
    }
    m_session->sendRequest(request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_aborted) return DAXERR_CANCELLED;
      m_connected = true;
    }
    m_body = &m_session->receiveResponse(m_response);
    status = static_cast<int>(m_response.getStatus());
    content_type = m_response.getContentType();
    start = 0;
    end = DAX_TRACK_SIZE_UNKNOWN;
    total = DAX_TRACK_SIZE_UNKNOWN;
    if (status == 206) {
      // "bytes a-b/total" ("*" when the total is not known).
      std::string range = m_response.get("Content-Range", "");
      unsigned long long a = 0, b = 0, t = 0;
      if (sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &t) == 3) {
        total = t;
      } else if (sscanf(range.c_str(), "bytes %llu-%llu/*", &a, &b) != 2 || b < a) {
        return DAXERR_CORRUPT;
      }
      if (b < a || b > dax::range::kMaxByteOffset) return DAXERR_CORRUPT;
      start = a;
      end = b + 1;
    } else if (status == 200) {
      if (m_response.hasContentLength()) {
        end = static_cast<uint64_t>(m_response.getContentLength64());
        total = end;
      }
    } else if (method == Poco::Net::HTTPRequest::HTTP_HEAD && status == 416) {
      return DAXERR_CORRUPT;
    } else {
      DAXLOG(s_trackFetcherLog, DaxLogEx::LEVEL_WARNING, "%s answered %d", uri.getHost().c_str(), status);
      return MapHttpStatus(status);
    }
    return DAX_OK;
  } catch (const Poco::TimeoutException&) {
    return DAXERR_TIMEOUT;
  } catch (const Poco::Exception& e) {
    bool aborted;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      aborted = m_aborted;
    }
    if (aborted) return DAXERR_CANCELLED;
    DAXLOG(s_trackFetcherLog, DaxLogEx::LEVEL_WARNING, "request failed: %s", e.displayText().c_str());
    return DAXERR_NOT_CONNECTED;
  }
}

VelmoraError RemoteRequest::Read(char* buffer, size_t size, size_t* got) {
  *got = 0;
  if (!m_body) return DAXERR_NOT_CONNECTED;
  try {
    m_body->read(buffer, static_cast<std::streamsize>(size));
    *got = static_cast<size_t>(m_body->gcount());
    if (*got == 0 && m_body->bad()) return DAXERR_NOT_CONNECTED;
    return DAX_OK;
  } catch (const Poco::TimeoutException&) {
    return DAXERR_TIMEOUT;
  } catch (const Poco::Exception&) {
    return DAXERR_NOT_CONNECTED;
  } catch (const std::exception&) {
    return DAXERR_NOT_CONNECTED;
  }
}

// ---- fetch jobs ----

void FetchJob::Cancel() {
  cancelled = true;
  std::lock_guard<std::mutex> lock(abort_mutex);
  if (active_session) static_cast<RemoteRequest*>(active_session)->Abort();
}

bool Fetcher::Start(unsigned workers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopping = false;
  try {
    for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { Work(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void Fetcher::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (auto& job : m_queue) job->cancelled = true;
    m_queue.clear();
    for (auto& job : m_running) job->Cancel();
    threads.swap(m_threads);
  }
  m_wake.notify_all();
  for (auto& t : threads) t.join();
}

bool Fetcher::Submit(const std::shared_ptr<FetchJob>& job, bool urgent) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return false;
    if (urgent)
      m_queue.push_front(job);
    else
      m_queue.push_back(job);
  }
  m_wake.notify_one();
  return true;
}

namespace {

bool JobMatches(const FetchJob& job, const std::string& client, const std::string& uid, const std::string& rid,
                const std::string& tag) {
  return (client.empty() || job.client == client) && (uid.empty() || job.resource->uid() == uid) &&
         (rid.empty() || job.resource->id() == rid) && (tag.empty() || job.tag == tag);
}

}  // namespace

void Fetcher::Cancel(const std::string& client, const std::string& uid, const std::string& resource_id,
                     const std::string& tag) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (JobMatches(**it, client, uid, resource_id, tag)) {
      (*it)->cancelled = true;
      it = m_queue.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& job : m_running)
    if (JobMatches(*job, client, uid, resource_id, tag)) job->Cancel();
}

std::shared_ptr<FetchJob> Fetcher::Covering(const ResourceImpl* resource, uint64_t offset) {
  // A job that will store offset within the next megabyte is worth waiting for.
  const uint64_t kNear = 1024 * 1024;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& job : m_running) {
    if (job->resource.get() != resource || job->cancelled || job->done) continue;
    uint64_t at = job->position;
    if (at <= offset && offset - at < kNear && offset <= job->last) return job;
  }
  for (auto& job : m_queue)
    if (job->resource.get() == resource && job->first <= offset && offset - job->first < kNear &&
        offset <= job->last)
      return job;
  return nullptr;
}

void Fetcher::Work() {
  for (;;) {
    std::shared_ptr<FetchJob> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      job = m_queue.front();
      m_queue.pop_front();
      m_running.push_back(job);
    }
    Run(*job);
    job->done = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_running.size(); ++i)
      if (m_running[i] == job) {
        m_running.erase(m_running.begin() + static_cast<long>(i));
        break;
      }
  }
}

void Fetcher::Run(FetchJob& job) {
  ResourceImpl& resource = *job.resource;
  std::string remote = resource.Remote();
  // Skip what is held already.
  dax::range::multi_byterange held;
  resource.CachedRanges(&held);
  uint64_t first = held.first_missing_from(job.first);
  if (first > job.last) return;
  RemoteRequest request;
  {
    std::lock_guard<std::mutex> lock(job.abort_mutex);
    if (job.cancelled) return;
    job.active_session = &request;
  }
  struct Detach {
    FetchJob& job;
    ~Detach() {
      std::lock_guard<std::mutex> lock(job.abort_mutex);
      job.active_session = nullptr;
    }
  } detach{job};
  VelmoraError err = request.Send(remote, "GET", first, job.last, job.headers, kFetchTimeoutSeconds * 1000);
  if (err) {
    // Done before the failure is told: a reader that wakes on it must not
    // find this job still covering its offset.
    job.done = true;
    // The URL may carry a token: the message does not name it.
    if (!job.cancelled) resource.Fail(err, "the fetch from the remote server failed");
    return;
  }
  uint64_t total = request.total;
  resource.SetInfo(total, request.content_type.empty() ? nullptr : request.content_type.c_str());
  uint64_t position = request.start;
  uint64_t stop = request.end;  // unknown: until the body ends
  job.position = position;
  if (stop != DAX_TRACK_SIZE_UNKNOWN) {
    // Room for everything this answer brings is made before its first byte
    // is stored: a resource that cannot fit takes nothing from the tracks
    // held, and leaves no part of itself behind.
    uint64_t end = job.last < stop - 1 ? job.last + 1 : stop;
    uint64_t growth = resource.GrowthTo(end);
    if (growth && m_session->MakeRoom(resource.uid(), growth) != DAX_OK) {
      job.done = true;
      resource.Fail(67, "the resource does not fit in the quota");
      return;
    }
  }
  std::vector<char> buffer(kFetchChunk);
  while (!job.cancelled && position < stop && position <= job.last) {
    size_t want = kFetchChunk;
    if (stop != DAX_TRACK_SIZE_UNKNOWN && stop - position < want) want = static_cast<size_t>(stop - position);
    size_t got = 0;
    err = request.Read(buffer.data(), want, &got);
    if (err || got == 0) break;
    err = resource.WriteAt(position, buffer.data(), got);
    if (err) break;
    position += got;
    job.position = position;
  }
  if (job.cancelled) {
    // A cancel may come right after the last byte was stored: the resource
    // is complete all the same.
    if (resource.Complete()) m_session->TrackMayBeComplete(resource.uid());
    return;
  }
  if (stop == DAX_TRACK_SIZE_UNKNOWN && !err) {
    // The body's end was its length: now the size is known.
    if (total == DAX_TRACK_SIZE_UNKNOWN && request.start == 0) resource.SetInfo(position, nullptr);
  } else if (position < stop && position <= job.last) {
    // The server stopped early (or lied about its length): what arrived is
    // kept and claimed, nothing more.
    DAXLOG(s_trackFetcherLog, DaxLogEx::LEVEL_WARNING, "%s/%s: the body ended at %llu of %llu: %e",
           resource.uid().c_str(), resource.id().c_str(), static_cast<unsigned long long>(position),
           static_cast<unsigned long long>(stop), err ? err : DAXERR_CORRUPT);
    job.done = true;
    // Out of room (a size learnt only from the body's end, or tracks
    // stored beside it meanwhile): the part stored is of no use to anyone
    // and would only hold the quota.
    if (err == 67) resource.Discard();
    resource.Fail(err == 67 ? 67 : (err == DAXERR_TIMEOUT ? DAXERR_TIMEOUT : DAXERR_CORRUPT),
                  "the remote body ended early");
    return;
  }
  if (resource.Complete()) m_session->TrackMayBeComplete(resource.uid());
}

}  // namespace trackstore
