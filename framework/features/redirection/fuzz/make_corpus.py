#!/usr/bin/env python3
"""Writes the seed corpora of zul_redirection_protocol_fuzzer
(corpus/protocol) and zul_redirection_server_message_fuzzer
(corpus/server_message: the same bodies, each framed as one record of two
length bytes, little-endian, then the body; and one run of several records).

Each seed is one ServerMessage body, encoded by protoc (protobuf-compiler)
from its text form, or given as raw bytes where protoc cannot write it
(unknown fields, wrong wire types, truncations, out-of-range numbers).
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.path.join(HERE, '..', 'protocol')

TEXT = {
    'handshake_start': 'handshake_start { negotiation_id: 42 }',
    'status_battery_available': 'status_update { redirection_service: Battery redirection_service_status: Available }',
    'status_printer_busy': 'status_update { redirection_service: Printer redirection_service_status: Busy }',
    'status_file_system_active': 'status_update { redirection_service: FileSystem redirection_service_status: Active }',
    'device_id_response': 'device_id_response { request_id: 1 device_id: 2 }',
    'add_device_response': 'add_device_response { device_id: 3 error_code: DEVICE_NAME_ALREADY_EXISTS error: "taken" }',
    'remove_device_response': 'remove_device_response { device_id: 3 error_code: DENIED }',
    'device_removed': 'device_removed { device_id: 3 }',
    'fs_read': 'fs_command_request { device_id: 1 completion_id: 7 read_request { file_id: 4 length: 512 offset: 1024 } }',
    'fs_set_info': 'fs_command_request { device_id: 1 set_file_information_request { file_id: 2 filename: "a.txt" '
                   'info { file_size: 10 } } }',
    'fs_no_command': 'fs_command_request { device_id: 9 }',
    'job_ready': 'pr_job_ready { resource_id: "r1" printer_name: "Office" document_title: "Report" job_id: 42 '
                 'document_format: DOCUMENT_FORMAT_PDF preferences { paper_size { form_name: "A4" width: 210 '
                 'length: 297 margins { top: 1 left: 2 right: 3 bottom: 4 } } copies: 2 duplex: DUPLEX_VERTICAL } }',
    'job_ready_empty_preferences': 'pr_job_ready { resource_id: "r2" preferences { } }',
    'open_preferences': 'pr_open_preferences { printer_name: "Office" job_id: 1 parent_handle: 99 }',
    'server_capabilities': 'pr_server_capabilities { collect_margins: true }',
    'paper_margins_request': 'pr_paper_margins_request { printer_name: "Office" form_name: "Letter" paper_id: 1 }',
}

RAW = {
    'empty': b'',
    'empty_status_update': bytes([0x12, 0x00]),
    'unknown_field_3_only': bytes([0x18, 0x01]),
    'status_9': bytes([0x12, 0x04, 0x08, 0x02, 0x10, 0x09]),
    'job_format_7': bytes([0xF2, 0x01, 0x02, 0x28, 0x07]),
    'status_twice_merged': bytes([0x12, 0x02, 0x08, 0x02, 0x12, 0x02, 0x10, 0x01]),
    'truncated_length': bytes([0xF2, 0x01, 0x05, 0x0A]),
    'wire_type_7': bytes([0x0F]),
    'field_zero': bytes([0x02, 0x00]),
    'fs_read_twice': bytes([0xA2, 0x01, 0x0A, 0x32, 0x02, 0x08, 0x04, 0x32, 0x02, 0x10, 0x05, 0x78, 0x01]),
    'bad_utf8_title': bytes([0xF2, 0x01, 0x03, 0x1A, 0x01, 0xFF]),
}


def main():
    out = os.path.join(HERE, 'corpus', 'protocol')
    os.makedirs(out, exist_ok=True)
    for name, text in TEXT.items():
        data = subprocess.run(['protoc', '--proto_path=' + PROTO, '--encode=zul.redirection.ServerMessage',
                               'redirection.proto'], input=text.encode(), check=True, capture_output=True).stdout
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    for name, data in RAW.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    framed = os.path.join(HERE, 'corpus', 'server_message')
    os.makedirs(framed, exist_ok=True)
    bodies = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), 'rb') as f:
            bodies[name] = f.read()
    for name, body in bodies.items():
        with open(os.path.join(framed, name), 'wb') as f:
            f.write(len(body).to_bytes(2, 'little') + body)
    run = b''.join(len(bodies[n]).to_bytes(2, 'little') + bodies[n]
                   for n in ('status_printer_busy', 'status_9', 'job_ready', 'device_removed', 'empty'))
    with open(os.path.join(framed, 'run_of_five'), 'wb') as f:
        f.write(run)


if __name__ == '__main__':
    main()
