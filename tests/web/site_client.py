"""A scripted browser for the website's whole-program tests: HTTPS to one server address with
a context that trusts only the test certificate, the site's cookies kept between requests, and
the CSRF token taken from the page the form is on. Test code only."""

import http.client
import re
import socket
import ssl

HOST = "valdrome.test"


def tls_context(ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    return context


class Connection(http.client.HTTPSConnection):
    """HTTPS to a fixed address while the name checked and sent is the site's."""

    def __init__(self, address, port, ca_file, timeout=20):
        super().__init__(HOST, port, context=tls_context(ca_file), timeout=timeout)
        self._address = address

    def connect(self):
        raw = socket.create_connection((self._address, self.port), self.timeout)
        self.sock = self._context.wrap_socket(raw, server_hostname=HOST)


def raw_exchange(address, port, data, ca_file=None, timeout=20):
    """Sends bytes as they are (over TLS when a CA is given) and reads until the server closes."""
    sock = socket.create_connection((address, port), timeout)
    if ca_file:
        sock = tls_context(ca_file).wrap_socket(sock, server_hostname=HOST)
    sock.sendall(data)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        chunks.append(chunk)
    sock.close()
    return b"".join(chunks)


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = [(k.lower(), v) for k, v in response.getheaders()]
        self.body = response.read().decode("utf-8", "replace")

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def all(self, name):
        return [value for key, value in self.headers if key == name]


def csrf_of(html):
    found = re.search(r'name="csrf" value="([0-9a-f]{64})"', html)
    return found.group(1) if found else ""


def form_body(fields):
    from urllib.parse import urlencode
    return urlencode(fields)


class Browser:
    def __init__(self, address, ca_file, port=443):
        self.address = address
        self.ca_file = ca_file
        self.port = port
        self.cookies = {}
        self.conn = None

    def _connection(self):
        if self.conn is None:
            self.conn = Connection(self.address, self.port, self.ca_file)
        return self.conn

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None):
        all_headers = dict(headers or {})
        if self.cookies:
            all_headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        conn = self._connection()
        conn.request(method, path, body=body, headers=all_headers)
        answer = Answer(conn.getresponse())
        for value in answer.all("set-cookie"):
            name, _, rest = value.partition("=")
            cookie_value = rest.split(";", 1)[0]
            if cookie_value:
                self.cookies[name] = cookie_value
            else:
                self.cookies.pop(name, None)
        if answer.header("connection") == "close":
            self.close()
        return answer

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, fields, from_page=None, extra_headers=None):
        """A form posted as a browser does from the page `from_page` (its CSRF token)."""
        if from_page is None:
            from_page = "/" if "__Host-session" in self.cookies else "/login"
        token = csrf_of(self.get(from_page).body)
        headers = {"Content-Type": "application/x-www-form-urlencoded", "Origin": f"https://{HOST}"}
        headers.update(extra_headers or {})
        return self.request("POST", path, body=form_body(list(fields) + [("csrf", token)]), headers=headers)

    # The account steps.
    def sign_up(self, name, password):
        return self.post("/signup", [("name", name), ("password", password), ("confirm", password)], "/signup")

    def log_in(self, name, password):
        return self.post("/login", [("name", name), ("password", password)], "/login")

    def change_password(self, current, new):
        return self.post("/account/password", [("current", current), ("password", new), ("confirm", new)], "/account")

    def reset(self, name, code, new):
        return self.post("/forgot", [("name", name), ("code", code), ("password", new), ("confirm", new)], "/forgot")


def recovery_code_of(html):
    found = re.search(r'<p class="recovery-code">([0-9A-Z-]{24})</p>', html)
    return found.group(1) if found else None
