// The file channel ("files"): the input is a sequence of messages separated by "\n--\n"; one that
// starts with "B:" is a binary message (the rest of it), any other a text message. Uploads go to
// a fresh folder that stands in for the Desktop, one per input; every upload must end
// up directly inside it.
#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "fuzz.h"
#include "files/files.h"

namespace fs = std::filesystem;

namespace {

struct fakeChannel : rtc::DataChannel {
  std::mutex mu;
  std::vector<std::string> sent;
  std::string Label() const override { return "files"; }
  bool IsOpen() const override { return true; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnText(std::function<void(std::string_view)>) override {}
  void OnBinary(std::function<void(std::span<const uint8_t>)>) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  base::Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    sent.emplace_back(text);
    return {};
  }
  base::Status SendBinary(std::span<const uint8_t>) override { return {}; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void Close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::TempFolder folder("files");
  const fs::path& dir = folder.path;
  files::fileDeps deps;
  deps.userFolder = [&](std::string_view) -> base::Result<std::string> { return files::fromPath(dir); };
  deps.drives = [&] { return std::vector<std::string>{files::fromPath(dir)}; };
  auto dc = std::make_shared<fakeChannel>();
  {
    auto fc = files::fileChannel::newFileChannel(1, dc, true, true, deps);
    for (auto msg : fuzz::split(fuzz::text(data, size))) {
      if (msg.starts_with("B:")) {
        msg.remove_prefix(2);
        fc->onBinary({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
      } else {
        fc->onText(msg);
      }
    }
    fc->Close();
  }
  for (const auto& text : dc->sent) {
    auto j = base::ParseJson(text);
    FUZZ_CHECK(j && j->is_object());
    if ((*j)["op"] == "put-done") {
      const fs::path saved = files::toPath((*j)["path"].get<std::string>());
      FUZZ_CHECK(saved.parent_path() == dir);
      FUZZ_CHECK(saved.filename() != "." && saved.filename() != "..");
    }
  }
  // Nothing is left under a partial name.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    FUZZ_CHECK(!files::fromPath(e.path().filename()).ends_with(files::kPartSuffix));
  return 0;
}
