# The desk's gate: every HTTP request and websocket handshake passes here
# before the page server (viser) sees it.
#
# A page from another site, open in the same browser, can send requests to
# 127.0.0.1 and open websockets to it; browsers send its Origin with them but
# leave the refusing to the server, which the page server does not do. So:
# - Host must name this desk (127.0.0.1, localhost or [::1] with its port, or
#   the --host address): a name that rebinds to 127.0.0.1 is refused;
# - Origin, when sent, must be this desk's own; a websocket must send one;
# - listening elsewhere than loopback, every request needs the token printed at
#   start, as ?token= (the first page load, which then sets it as a cookie
#   that only this site's requests carry) or as that cookie.
import hmac
import http
import secrets
from urllib.parse import parse_qs, urlsplit

COOKIE = "trevu_desk_token"
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def new_token():
    return secrets.token_urlsafe(24)


def _strip_port(host):
    if host.startswith("["):
        return host[1:host.find("]")] if "]" in host else host
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


class RequestGuard:
    """Decides on each request; `port` is a callable giving the listening
    port (known only once the server runs)."""

    def __init__(self, host, port, token=None):
        self.host = host
        self.port = port
        self.token = token  # None: loopback only, no token
        self.refused = 0

    def _allowed_hosts(self):
        port = self.port()
        names = set(LOOPBACK_HOSTS) | {self.host}
        allowed = set()
        for name in names:
            shown = "[%s]" % name if ":" in name else name
            allowed.add("%s:%d" % (shown, port))
            if port == 80:
                allowed.add(shown)
        return allowed

    def _token_of(self, headers, path):
        query = parse_qs(urlsplit(path).query).get("token", [None])[0]
        if query is not None:
            return query, True
        for cookie_header in headers.get_all("Cookie") if hasattr(headers, "get_all") else [
                headers.get("Cookie", "")]:
            for part in (cookie_header or "").split(";"):
                name, _, value = part.strip().partition("=")
                if name == COOKIE:
                    return value, False
        return None, False

    def check(self, headers, path):
        """(None or the reason for refusing, whether to set the token cookie)."""
        host = headers.get("Host", "")
        wildcard = self.host in ("0.0.0.0", "::", "")
        if not wildcard and host not in self._allowed_hosts():
            return "unknown Host %r" % host, False
        if wildcard and self.token is None:
            return "no token", False  # never happens: listening everywhere always needs one
        origin = headers.get("Origin")
        websocket = (headers.get("Upgrade") or "").lower() == "websocket"
        if origin is not None and origin != "http://" + host:
            return "foreign Origin %r" % origin, False
        if websocket and origin is None:
            return "websocket without Origin", False
        if self.token is None:
            return None, False
        given, from_query = self._token_of(headers, path)
        if given is None or not hmac.compare_digest(given.encode(), self.token.encode()):
            return "missing or wrong token", False
        return None, from_query

    def wrap(self, process_request):
        """A websockets process_request that checks first, then hands the
        request to `process_request` (the page server's own, or None)."""

        def guarded(connection, request):
            refusal, set_cookie = self.check(request.headers, request.path)
            if refusal is not None:
                self.refused += 1
                return connection.respond(http.HTTPStatus.FORBIDDEN, "trevu desk: %s\n" % refusal)
            response = process_request(connection, request) if process_request else None
            if set_cookie and response is not None:
                response.headers["Set-Cookie"] = "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (
                    COOKIE, self.token)
            return response

        return guarded
