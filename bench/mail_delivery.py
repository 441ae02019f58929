#!/usr/bin/python3
"""E-mail delivery through a live station to a real SMTP server on loopback (aiosmtpd, STARTTLS
with a test CA, AUTH): how long the GUI's /api/mail takes per e-mail when many are sent at
once (each with a 200 KB recording attached), and how long after the page was sent its
after-recording e-mail (MP3 attached, three recipients) is in the mailbox.

    /usr/bin/python3 bench/mail_delivery.py build/halvora [CONCURRENT [TOTAL]]
"""
import base64
import concurrent.futures
import http.client
import json
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "integration"))
from mail_server import PASSWORD, USER, MailServer  # noqa: E402
from test_alerts import TONES, make_page, send_page_over_udp  # noqa: E402


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post_mail(port, number, attach):
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = json.dumps({"to": f"crew{number}@example.org", "subject": f"Bench {number}",
                       "body": "Load test", "attach": attach})
    conn.request("POST", "/api/mail", body=body, headers={"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    return time.monotonic() - started, answer.get("status") == "success"


def wait_for_web(port, deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/api/version")
            if conn.getresponse().status == 200:
                return
        except OSError:
            time.sleep(0.2)
    raise SystemExit("the station's web server did not answer")


def main():
    binary = Path(sys.argv[1]).resolve()
    concurrent_clients = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    with tempfile.TemporaryDirectory(prefix="halvora-mail-bench-") as tmp:
        folder = Path(tmp)
        shutil.copy2(binary, folder / "halvora")
        shutil.copy2(binary.parent / "halvora-send", folder / "halvora-send")
        server = MailServer(folder / "mail").start()
        web, udp = free_port(), free_port(socket.SOCK_DGRAM)
        (folder / "config.cfg").write_text(
            "[Section1]\naudio_threshold = 1000\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            f"gui_remote_access_port = {web}\nudp_audio_enabled = 1\ninput_device_name = UDP Audio Input\n"
            f"udp_audio_bind_address = 127.0.0.1\nudp_audio_port = {udp}\n"
            f"email_server = localhost\nemail_port = {server.starttls_port}\nemail_security = STARTTLS\n"
            f"email_authentication = 1\nemail_user = {USER}\n"
            f"email_pwd = {base64.b64encode(PASSWORD.encode()).decode()}\n")
        (folder / "tones.cfg").write_text(TONES.split("alert_command")[0] +
                                          "mp3_emails = a@example.org, b@example.org, c@example.org\n")
        (folder / "audio").mkdir()
        attach = "Station_5_2025_03_09_14_07_03.mp3"
        (folder / "audio" / attach).write_bytes(bytes(range(256)) * 800)
        env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": str(server.ca), "HOME": tmp}
        station = subprocess.Popen([str(folder / "halvora")], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_web(web)
            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(concurrent_clients) as pool:
                results = list(pool.map(lambda n: post_mail(web, n, attach), range(total)))
            elapsed = time.monotonic() - started
            times = sorted(t for t, _ in results)
            sent = sum(ok for _, ok in results)
            print(f"/api/mail: {sent}/{total} sent by {concurrent_clients} clients in {elapsed:.1f} s "
                  f"({total / elapsed:.1f} e-mails/s); per e-mail median {statistics.median(times) * 1000:.0f} ms, "
                  f"p95 {times[int(0.95 * (len(times) - 1))] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms")
            server.wait_for(total, timeout=60)

            voice, _ = make_page(folder, folder / "halvora")
            before = len(server.messages())
            send_page_over_udp(folder / "halvora", udp, voice)
            page_end = time.monotonic()
            server.wait_for(before + 1, timeout=120)
            print(f"page: the after-recording e-mail (MP3 attached, three recipients) in the mailbox "
                  f"{time.monotonic() - page_end:.1f} s after the sender finished "
                  f"(its 4 s of silence after the message included)")
        finally:
            station.terminate()
            station.wait(timeout=20)
            server.stop()


if __name__ == "__main__":
    main()
