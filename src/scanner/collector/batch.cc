// The collector task: one volume's records in batches of kBatchSize, each
// posted by one of kMaxPostsInFlight senders while the next batch fills.
#include <thread>
#include <utility>
#include <vector>

#include "foundation/conc/bounded_queue.h"
#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/collector/internal.h"

namespace scanner::collector {

std::pair<std::string, errs::error> Collector::Marshal() const {
  // The batch is written by hand around the records' own encoding: Go
  // writes a batch made with room for 1000 records, so "files" is [] when
  // empty, never null.
  std::string out;
  out.reserve(64 + Files.size() * 512);
  out += gofmt::Sprintf(R"({"isinc":%t,"runID":%d,"volumeID":)", IsInc, RunID);
  std::string vol;
  if (errs::error err = gojson::Marshal(VolID, vol)) return {std::string(), err};
  out += vol;
  out += gofmt::Sprintf(R"(,"chunkNo":%d,"files":[)", ChunkNo);
  for (size_t i = 0; i < Files.size(); ++i) {
    auto [rec, err] = Files[i].MarshalJSON();
    if (err) return {std::string(), err};
    if (i) out += ',';
    out += rec;
  }
  out += "]}";
  return {std::move(out), nullptr};
}

// The senders of one collector. Batches wait in a one-slot queue; the
// collector's hand-over blocks while every sender is busy and the slot is
// taken, so at most kMaxPostsInFlight + 1 encoded batches exist.
struct VolumeCollector::Posts {
  struct Job {
    std::string json;
    int64_t chunkNo = 0;
  };
  conc::BoundedQueue<Job> queue{1};
  std::vector<std::jthread> senders;
};

VolumeCollector::VolumeCollector(std::shared_ptr<PerVol> vol, bool incremental,
                                 std::shared_ptr<conc::Channel<int>> stop)
    : vol_(std::move(vol)), stop_(std::move(stop)), posts_(std::make_unique<Posts>()) {
  const ScannerStatus st = vol_->GetStatus();
  batch_.IsInc = incremental;
  batch_.RunID = st.RunID;
  batch_.VolID = st.VolumeID;
  batch_.ChunkNo = 0;
  batch_.Files.reserve(kBatchSize);
}

VolumeCollector::~VolumeCollector() {
  posts_->queue.Close();
  posts_->senders.clear();  // joins
}

void VolumeCollector::PostBatch(std::string json, int64_t chunkNo) {
  const int status = SendDetailData(json);
  if (status == 200 || status == -1) return;
  refused_.fetch_add(1);
  qlog::Errorf("File records of volume %s run %d chunkNo %d were not taken by the collector (status %d)",
               batch_.VolID, batch_.RunID, chunkNo, status);
}

void VolumeCollector::sendRestCall() {
  auto [json, err] = batch_.Marshal();
  if (err) {
    qlog::Errorf("Error marshalling collector: %v\n", err);
    return;
  }
  qlog::Infof("Successfully sent chunk  %d", batch_.ChunkNo);
  if (posts_->senders.size() < static_cast<size_t>(kMaxPostsInFlight)) {
    posts_->senders.emplace_back([this] {
      while (auto job = posts_->queue.Pop()) PostBatch(std::move(job->json), job->chunkNo);
    });
  }
  posts_->queue.Push(Posts::Job{std::move(json), batch_.ChunkNo});
}

bool VolumeCollector::AddFile(FileErr rec) {
  const bool flush = IsFlushMarker(rec.Err);
  if (!flush) {
    qlog::Debugf("Added file to collector  : %+v", rec.File.Name);
    batch_.Files.push_back(std::move(rec.File));
  }
  if (batch_.Files.size() >= kBatchSize || (flush && !batch_.Files.empty())) {
    qlog::Debugf("Sent pending files %d ", batch_.Files.size());
    sendRestCall();
    batch_.Files.clear();
    batch_.ChunkNo++;
  }
  return flush;
}

void VolumeCollector::CollectorInit(conc::WaitGroup* runWg) {
  // The stop queue and the record queue are waited on together: a helper
  // takes a stop code and interrupts the wait for the next record.
  std::stop_source interrupt;
  std::atomic<int> code{-1};
  std::jthread stopReader([this, &interrupt, &code](std::stop_token st) {
    if (!stop_) return;
    if (auto c = stop_->Receive(st)) {
      code.store(*c);
      interrupt.request_stop();
    }
  });

  const std::string volID = batch_.VolID;
  for (;;) {
    std::optional<FileErr> rec;
    if (!interrupt.stop_requested()) rec = vol_->FileChannel->Receive(interrupt.get_token());
    if (!rec && interrupt.stop_requested()) {
      const int c = code.load();
      qlog::Infof("Received stop signal %d in Collector init. Send collected files for %s ", c, volID);
      if (c != kStopCollectorQuiet) {
        sendRestCall();
        batch_.Files.clear();
        batch_.ChunkNo++;
        qlog::Infof("Successfully sent the last chunk  %d", batch_.ChunkNo);
        // The volume's stop status goes after its last batch.
        posts_->queue.Close();
        posts_->senders.clear();
        SendVolumeStopStatus(*vol_);
      }
      break;
    }
    if (!rec) break;  // the queue was closed without a marker
    if (IsMarker(rec->Err, kNoFilesToScan)) {
      qlog::Infof("Returning from file chanel with no files ");
      break;
    }
    if (AddFile(std::move(*rec))) {
      qlog::Infof("Returning from file chanel ");
      break;
    }
  }
  // No more reading: a walker still sending finds the queue closed, a stop
  // sender finds Done().
  vol_->FileChannel->Close();
  stopReader.request_stop();
  stopReader.join();
  done_.request_stop();
  // Every batch has had its answer before the run goes on.
  posts_->queue.Close();
  posts_->senders.clear();
  if (runWg) runWg->Done();
  qlog::Infof("Collector init done");
}

}  // namespace scanner::collector
