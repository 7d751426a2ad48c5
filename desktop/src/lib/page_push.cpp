#include "desktop/src/lib/page_push.h"

#include "desktop/src/lib/text.h"

namespace corvella_desktop::lib {

void PagePush::message(uint64_t channel, uint64_t index, const std::string& json_text) {
  add(cat("c.deliver(", channel, ",", index, ",", json_text, ")"));
}

void PagePush::end(uint64_t channel, uint64_t count) { add(cat("c.end(", channel, ",", count, ")")); }

void PagePush::add(const std::string& call) {
  // Each call on its own, so that one that throws leaves the later ones to run; the error is
  // thrown again outside, where the page reports it.
  waiting_ += cat("try{", call, "}catch(e){setTimeout(()=>{throw e})}\n");
  if (out_ == 0) flush();
}

void PagePush::flush() {
  if (waiting_.empty()) return;
  std::string script = cat("(c=>{if(!c)return;\n", waiting_, "})(window.__corvella)");
  waiting_.clear();
  ++out_;
  std::weak_ptr<PagePush*> self = self_;
  run_(script, [self, generation = generation_] {
    if (auto alive = self.lock()) (*alive)->done(generation);
  });
}

void PagePush::done(uint64_t generation) {
  if (generation != generation_ || out_ == 0) return;
  if (--out_ == 0) flush();
}

void PagePush::reset() {
  ++generation_;
  out_ = 0;
  flush();
}

}  // namespace corvella_desktop::lib
