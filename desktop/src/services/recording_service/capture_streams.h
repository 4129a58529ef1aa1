// The pipeline's door to the capture layer: PipelineStreams over audio_core's streams and
// devices on one AudioHost. A CaptureStream wraps one AudioStreamHandle that the recording
// keeps in AudioState; the devices handed around are audio_core's own AudioDeviceSpec values.
//
// Thread-safety: stateless apart from the host; every member may be called from the pipeline
// thread and from command tasks at once. pause / resume / stop block until the stream thread
// answers (stop joins it), so call them from a worker, never the UI thread.
#pragma once

#include <memory>

#include "audio/core.h"
#include "services/recording_service/pipeline_streams.h"

namespace app_lib::recording_service {

class CaptureStream final : public PipelineStream {
 public:
  explicit CaptureStream(std::shared_ptr<AudioStreamHandle> handle) : handle_(std::move(handle)) {}
  std::uint32_t sample_rate() const override { return handle_->sample_rate(); }
  bool is_output() const override { return handle_->device && handle_->device->is_output; }
  CaptureReceiver subscribe() override { return handle_->subscribe(); }
  bool disconnected() const override { return handle_->disconnected->load(); }
  void mark_disconnected() override { handle_->disconnected->store(true); }
  std::string device_name() const override {
    return handle_->device ? handle_->device->name : std::string();
  }
  std::string device_id() const override {
    return handle_->device ? handle_->device->id : std::string();
  }
  const std::shared_ptr<AudioStreamHandle>& handle() const { return handle_; }

 private:
  const std::shared_ptr<AudioStreamHandle> handle_;
};

class CaptureStreams final : public PipelineStreams {
 public:
  explicit CaptureStreams(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

  base::Status<std::string> pause(PipelineStream& stream) override;
  base::Status<std::string> resume(PipelineStream& stream) override;
  base::Status<std::string> stop(PipelineStream& stream) override;
  base::Result<std::shared_ptr<PipelineStream>, std::string> open(
      const std::shared_ptr<const AudioDeviceSpec>& device,
      const std::shared_ptr<std::atomic<bool>>& running) override;
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_input() override;
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_output() override;
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> parse_device(
      std::string_view text) override;
  DeviceLabel describe(const AudioDeviceSpec& device) override {
    return {device.name, device.is_output, device.id};
  }
  std::vector<std::shared_ptr<const AudioDeviceSpec>> outputs() override;
  std::optional<std::uint64_t> default_device_changes() override {
    return host_->default_device_changes();
  }
  std::optional<std::chrono::steady_clock::time_point> default_news_at() override {
    return host_->default_news_at();
  }
  void ring_on_default_news(std::weak_ptr<base::Doorbell> bell) override {
    host_->ring_on_default_news(std::move(bell));
  }
  void raise_audio_thread(std::string_view name) override { host_->raise_audio_thread(name); }

 private:
  const std::shared_ptr<platform::AudioHost> host_;
};

}  // namespace app_lib::recording_service
