/*
 * Turns a stream of samples into utterances, whatever the sizes in which it arrives. Samples are
 * gathered into whole frames, the detector judges each frame against a floor that follows the
 * recent minimum, and runs of those verdicts open and close an utterance. While none is open,
 * audio waits in the lead; once one opens, it goes through the batch, which is handed over by the
 * time push() returns. The sink sees begin, audio and end in that order, so the batch is flushed
 * before an end.
 */
#include "voice_activity.hpp"

#include <cmath>

namespace needle {

bool SpeechDetector::is_speech(std::span<const std::int16_t, kFrameSamples> frame) {
  // The frame's own mean (a microphone's offset) is no sound.
  double sum = 0, total = 0;
  for (std::int16_t s : frame) {
    sum += double(s) * double(s);
    total += s;
  }
  // Leaves the energy about the mean: a constant 100 gives a sum of 1,600,000 and a total of
  // 16,000, and 16,000 squared over 160 takes off the same 1,600,000.
  sum -= total * total / double(kFrameSamples);
  const double full_scale = 32768.0 * 32768.0 * double(kFrameSamples);
  // The 1e-12 keeps the logarithm finite: a constant frame comes out at about -120 dB.
  auto energy = float(10.0 * std::log10(sum / full_scale + 1e-12));

  // Running minimum over the window: a deque of rising energies.
  while (!minima_.empty() && minima_.back().second >= energy) minima_.pop_back();
  // Older frames at least as loud were dropped, since they cannot be the minimum again while this
  // one is in the window; the front is therefore the quietest.
  minima_.emplace_back(index_, energy);
  while (minima_.front().first + kWindowFrames <= index_) minima_.pop_front();
  ++index_;

  // This frame is in the window too, so the first frame of a stream is its own floor and never
  // speech.
  float noise = minima_.front().second;
  return energy > noise + kMarginDb && energy > kAbsoluteFloorDb;
}

void Segmenter::push(std::span<const std::int16_t> samples, Sink& sink) {
  std::int16_t frame[kFrameSamples];
  std::size_t at = 0;
  while (at < samples.size()) {
    std::size_t take = std::min(kFrameSamples - partial_frame_.size(), samples.size() - at);
    partial_frame_.insert(partial_frame_.end(), samples.begin() + at, samples.begin() + at + take);
    at += take;
    if (partial_frame_.size() < kFrameSamples) break;
    std::copy(partial_frame_.begin(), partial_frame_.end(), frame);
    partial_frame_.clear();

    bool speech = detector_.is_speech(std::span<const std::int16_t, kFrameSamples>(frame));
    position_ += kFrameSamples;
    if (!active_) {
      lead_.insert(lead_.end(), frame, frame + kFrameSamples);
      lead_speech_.push_back(speech);
      // The detector learns the noise floor from the first frames, so an
      // utterance found within the first second starts with the audio.
      if (position_ > kLearningFrames * kFrameSamples &&
          lead_.size() > (kLeadFrames + kOnsetFrames) * kFrameSamples) {
        lead_.erase(lead_.begin(), lead_.end() - (kLeadFrames + kOnsetFrames) * kFrameSamples);
        lead_speech_.erase(lead_speech_.begin(), lead_speech_.end() - (kLeadFrames + kOnsetFrames));
      }
      speech_run_ = speech ? speech_run_ + 1 : 0;
      if (speech_run_ >= kOnsetFrames) start_utterance(sink);
      continue;
    }
    batch_.insert(batch_.end(), frame, frame + kFrameSamples);
    batch_speech_.push_back(speech);
    ++utterance_frames_;
    pause_run_ = speech ? 0 : pause_run_ + 1;
    if (pause_run_ >= kPauseFrames || utterance_frames_ >= kMaxUtteranceFrames) {
      flush(sink);
      active_ = false;
      speech_run_ = 0;
      sink.end(pause_run_ >= kPauseFrames);
    }
  }
  flush(sink);
}

void Segmenter::start_utterance(Sink& sink) {
  active_ = true;
  pause_run_ = 0;
  // The lead counts toward the length limit.
  utterance_frames_ = lead_.size() / kFrameSamples;
  // The lead ends at position_, so stepping back by its size gives its first sample.
  sink.begin(position_ - lead_.size());
  batch_.assign(lead_.begin(), lead_.end());
  batch_speech_.assign(lead_speech_.begin(), lead_speech_.end());
  lead_.clear();
  lead_speech_.clear();
}

void Segmenter::flush(Sink& sink) {
  if (!batch_.empty()) sink.audio(batch_, batch_speech_);
  batch_.clear();
  batch_speech_.clear();
}

void Segmenter::finish(Sink& sink) {
  if (active_) {
    batch_.insert(batch_.end(), partial_frame_.begin(), partial_frame_.end());
    flush(sink);
    active_ = false;
    sink.end(false);
  }
  *this = Segmenter();
}

}  // namespace needle
