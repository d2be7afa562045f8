#include "desktop_video.hpp"

#include <pxq/pxq.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace zul::demo {

struct DesktopVideo::Codec {
  AVCodecContext *context = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *packet = nullptr;
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

std::unique_ptr<DesktopVideo> DesktopVideo::open(std::uint32_t width, std::uint32_t height, int fps, std::string *why) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    *why = "a picture of " + std::to_string(width) + "x" + std::to_string(height) + " (4:2:0 needs even sizes)";
    return nullptr;
  }
  // The encoder's own notes (its statistics at the end) are not the
  // server's output.
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) {
    *why = "FFmpeg has no libx264 encoder";
    return nullptr;
  }
  std::unique_ptr<DesktopVideo> video(new DesktopVideo());
  video->width_ = width;
  video->height_ = height;
  video->codec_ = std::make_unique<Codec>();
  Codec &c = *video->codec_;
  c.context = avcodec_alloc_context3(encoder);
  if (c.context == nullptr) {
    *why = "no memory for the encoder";
    return nullptr;
  }
  c.context->width = static_cast<int>(width);
  c.context->height = static_cast<int>(height);
  c.context->pix_fmt = AV_PIX_FMT_YUV420P;
  c.context->time_base = AVRational{1, fps};
  c.context->framerate = AVRational{fps, 1};
  c.context->max_b_frames = 0;
  // A key frame every few seconds: a client that lost nothing never needs
  // one, but it bounds what a decoder that started late would miss.
  c.context->gop_size = fps * 4;
  c.context->thread_count = 1;
  c.context->colorspace = AVCOL_SPC_SMPTE170M;
  c.context->color_range = AVCOL_RANGE_MPEG;
  av_opt_set(c.context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c.context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c.context->priv_data, "profile", "baseline", 0);
  av_opt_set(c.context->priv_data, "crf", "23", 0);
  // Parameter sets with every key frame, in the stream itself. Four slices
  // a picture: a client decodes a picture's slices side by side on its
  // slice threads (two or four of them, with none left over), where a
  // picture in one piece takes one thread however many it has; frame
  // threads, which would share out whole pictures, hold pictures back.
  av_opt_set(c.context->priv_data, "x264-params", "repeat-headers=1:slices=4", 0);
  if (const int rc = avcodec_open2(c.context, encoder, nullptr); rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    *why = std::string("libx264 did not open: ") + text;
    return nullptr;
  }
  c.frame = av_frame_alloc();
  c.packet = av_packet_alloc();
  if (c.frame == nullptr || c.packet == nullptr) {
    *why = "no memory for the encoder's frame";
    return nullptr;
  }
  c.frame->format = AV_PIX_FMT_YUV420P;
  c.frame->width = static_cast<int>(width);
  c.frame->height = static_cast<int>(height);
  if (av_frame_get_buffer(c.frame, 0) < 0) {
    *why = "no memory for the encoder's frame";
    return nullptr;
  }
  return video;
}

DesktopVideo::~DesktopVideo() = default;

std::vector<std::uint8_t> DesktopVideo::encode(const std::uint8_t *bgrx, std::size_t stride) {
  Codec &c = *codec_;
  if (av_frame_make_writable(c.frame) < 0) return {};
  // BT.601, limited range (what the stream says it holds), through the
  // colour library's vector kernels: a moving picture's every frame is
  // converted, and a scalar loop here was a third of the server's time.
  const PxqBufferFormat from{PXQ_PIXEL_FORMAT_BGRA, PXQ_COLOR_SPACE_RGB, 1};
  const PxqBufferFormat to{PXQ_PIXEL_FORMAT_I420, PXQ_COLOR_SPACE_BT601, 3};
  const std::uint64_t from_stride = stride;
  const std::uint64_t to_strides[3] = {static_cast<std::uint64_t>(c.frame->linesize[0]),
                                       static_cast<std::uint64_t>(c.frame->linesize[1]),
                                       static_cast<std::uint64_t>(c.frame->linesize[2])};
  const std::uint8_t *src[1] = {bgrx};
  std::uint8_t *dst[3] = {c.frame->data[0], c.frame->data[1], c.frame->data[2]};
  std::uint32_t error = 0;
  if (pxq_convert_image(width_, height_, &from, &from_stride, src, &to, to_strides, dst, &error) != 0) return {};
  c.frame->pts = pts_++;
  if (avcodec_send_frame(c.context, c.frame) < 0) return {};
  std::vector<std::uint8_t> unit;
  // Zero latency: the picture's access unit comes out at once.
  while (avcodec_receive_packet(c.context, c.packet) == 0) {
    unit.insert(unit.end(), c.packet->data, c.packet->data + c.packet->size);
    av_packet_unref(c.packet);
  }
  return unit;
}

}  // namespace zul::demo
