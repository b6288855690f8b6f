"""A board file server for the file-transfer tests: a real FTP server (pyftpdlib) on
127.0.0.1 at a port the system picks, printed on the first line of standard output (or on
--host and --port when given; --ready adds the line "ready" after the port).

Like the boards' server, it lists owner and group as numbers (0). Every command line it
receives goes to the command log, the password masked. Stores of names starting with
"full" are refused with 552 and those starting with "denied" with 553, as a board with a
full or protected volume does.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class BoardFilesystem(AbstractedFS):
    def get_user_by_uid(self, uid):
        return "0"

    def get_group_by_gid(self, gid):
        return "0"


def make_handler(log):
    class BoardHandler(FTPHandler):
        abstracted_fs = BoardFilesystem
        banner = "board file server ready"
        auth_failed_timeout = 0

        def pre_process_command(self, line, cmd, arg):
            log.write(("PASS ******" if cmd == "PASS" else line) + "\n")
            log.flush()
            return super().pre_process_command(line, cmd, arg)

        def ftp_STOR(self, file, mode="w"):
            name = os.path.basename(file)
            if name.startswith("full"):
                self.respond("552 Requested file action aborted: storage allocation exceeded.")
                return None
            if name.startswith("denied"):
                self.respond("553 Requested action not taken: file name not allowed.")
                return None
            return super().ftp_STOR(file, mode)

    return BoardHandler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    with open(args.log, "a", buffering=1) as log:
        handler = make_handler(log)
        handler.authorizer = authorizer
        server = FTPServer((args.host, args.port), handler)
        print(server.socket.getsockname()[1], flush=True)
        if args.ready:
            print("ready", flush=True)
        server.serve_forever(handle_exit=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
