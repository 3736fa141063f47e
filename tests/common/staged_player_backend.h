#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media_error.h"
#include "platform/player_backend.h"

namespace quillora::test {

// What a staged player back end shows and what was done to it; the test sets and reads it.
struct PlayerStage {
    double duration = 60;
    double position = 0;
    bool playing = false;
    int opened = 0;
    std::vector<double> seeks;
    std::string failure;  // when set, open() fails with it
};

// A player back end that plays nothing: it follows its stage, so tests drive time themselves.
class StagedPlayerBackend : public audio::PlayerBackend {
public:
    explicit StagedPlayerBackend(std::shared_ptr<PlayerStage> stage) : s_(std::move(stage)) {}
    void open(const std::filesystem::path&) override {
        ++s_->opened;
        if (!s_->failure.empty()) throw audio::MediaError(s_->failure, s_->failure);
    }
    double duration() const override { return s_->duration; }
    double position() const override { return s_->position; }
    void setPosition(double t) override {
        s_->seeks.push_back(t);
        s_->position = t;
    }
    void play() override { s_->playing = true; }
    void pause() override { s_->playing = false; }
    void stop() override { s_->playing = false; }
    void setRate(float) override {}
    bool isPlaying() const override { return s_->playing; }
    void setFinishedHandler(std::function<void(const std::string&)>) override {}

private:
    std::shared_ptr<PlayerStage> s_;
};

}  // namespace quillora::test
