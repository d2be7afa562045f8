#!/usr/bin/env python3
"""Writes the seed corpus of zul_audio_protocol_fuzzer (corpus/protocol).

Each seed is one ServerMessage body, encoded by protoc (protobuf-compiler)
from its text form, or given as raw bytes where protoc cannot write it
(unknown fields, wrong wire types, truncations, the client's golden bytes).
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
AUDIO = os.path.join(HERE, '..', 'protocol')
WEBCAM = os.path.join(HERE, '..', '..', 'webcam', 'protocol')

TEXT = {
    'handshake_start': 'handshake_start { negotiation_id: 77 }',
    'configuration_opus': 'configuration { type: Stereo stream_frame_length: 20 inject_frame_length: 20 '
                          'codec { name: "opus" audio_profile: "generic" bitrates: [64, 128, 256] level: 1 } '
                          'channel_mapping: [CHANNEL_LEFT, CHANNEL_RIGHT] available_types: [Stereo, MultiChannel51] '
                          'av_sync_supported: true }',
    'configuration_no_codec': 'configuration { type: Stereo }',
    'status_update': 'status_update { service { service: SpeakersStream status: Available } '
                     'service { service: MicrophoneInjection status: 7 } }',
    'stream_configuration': 'stream_configuration { encoding_level: 2 type: MultiChannel71 frame_length: 10 av_sync: true }',
    'audio_spectrum': 'audio_spectrum { spectrum: [1, -2, 3] }',
    'audio_packet': 'audio_packet { timestamp: 123456 index: 1 strength: -1.0 }',
    'webcam_capabilities': 'webcam_server_capabilities { codecs { name: "VP8" } codecs { name: "jpeg" } '
                           'max_resolution { width: 1920 height: 1080 } }',
    'webcam_status': 'webcam_status_update { status: Streaming }',
    'webcam_stream': 'webcam_streaming_configuration { id: 3 resolution { width: 640 height: 480 } '
                     'codec { name: "vp8" } bitrate: 643 fps: 30 }',
    'webcam_ack': 'webcam_ack { frame_index: 9 stream_id: 3 }',
    'webcam_error': 'webcam_error_response { code: 9 details: "no" }',
}

RAW = {
    'empty': b'',
    'unknown_field_only': bytes([0x98, 0x06, 0x01]),
    'only_field_50_empty': bytes([0x92, 0x03, 0x00]),
    # webcam stream configuration with its resolution twice: {640, 480}, then
    # {width 320}: the second merges into the first (320 x 480).
    'merge_resolution': bytes([0xF2, 0x03, 0x0D, 0x12, 0x06, 0x08, 0x80, 0x05, 0x10, 0xE0, 0x03,
                               0x12, 0x03, 0x08, 0xC0, 0x02]),
    'ack_wrong_wire_type': bytes([0xFA, 0x03, 0x02, 0x0A, 0x00]),
    'truncated_length': bytes([0x52, 0x10, 0x08]),
    'bad_utf8_codec': bytes([0x52, 0x05, 0x52, 0x03, 0x0A, 0x01, 0xFF]),
    'attach_speakers': bytes([0xA2, 0x01, 0x00]),
    'attach_microphone': bytes([0xA2, 0x01, 0x02, 0x08, 0x01]),
    'set_stream_configuration_empty': bytes([0xF2, 0x01, 0x00]),
    'frame_1': bytes([0xF2, 0x03, 0x02, 0x08, 0x01]),
}


def encode(text):
    return subprocess.run(['protoc', '--proto_path=' + AUDIO, '--proto_path=' + WEBCAM,
                           '--encode=zul.audio.ServerMessage', 'audio.proto'],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def main():
    out = os.path.join(HERE, 'corpus', 'protocol')
    os.makedirs(out, exist_ok=True)
    seeds = dict(RAW)
    for name, text in TEXT.items():
        seeds[name] = encode(text)
    for name, body in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(body)


if __name__ == '__main__':
    main()
