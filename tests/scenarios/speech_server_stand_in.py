#!/usr/bin/python3
"""A speech server that speaks nothing and writes down what it is asked to say.

    speech_server_stand_in.py SOCKET SPOKEN.txt

Answers the speech-dispatcher protocol (SSIP) on a unix socket, as a screen reader such as Orca
talks to it (SPEECHD_ADDRESS=unix_socket:SOCKET), and appends each message it is asked to speak
to SPOKEN.txt, one line each, its markup left out.
"""

import os
import re
import socket
import sys
import threading

path, spoken_path = sys.argv[1], sys.argv[2]
spoken = open(spoken_path, "a", buffering=1)
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(8)
lock = threading.Lock()
message_id = [0]


def queued(connection):
    with lock:
        message_id[0] += 1
        number = message_id[0]
    connection.sendall(b"225-%d\r\n225 OK MESSAGE QUEUED\r\n" % number)


def serve(connection):
    lines = connection.makefile("rb")
    receiving, text = False, []
    while True:
        raw = lines.readline()
        if not raw:
            return
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        if receiving:
            if line == ".":
                receiving = False
                said = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", "", " ".join(text))).strip()
                spoken.write(said + "\n")
                text = []
                queued(connection)
            else:
                text.append(line[1:] if line.startswith("..") else line)
            continue
        command = line.upper()
        if command.startswith("SPEAK"):
            receiving = True
            connection.sendall(b"230 OK RECEIVING DATA\r\n")
        elif command.startswith(("CHAR", "KEY", "SOUND_ICON")):
            spoken.write(line + "\n")
            queued(connection)
        elif command.startswith("LIST"):
            connection.sendall(b"250-espeak-ng\r\n250 OK LIST SENT\r\n")
        elif command.startswith("HISTORY"):
            connection.sendall(b"245-1\r\n245 OK CLIENT ID SENT\r\n")
        elif command.startswith("QUIT"):
            connection.sendall(b"231 HAPPY HACKING\r\n")
            return
        else:
            connection.sendall(b"200 OK\r\n")


while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
