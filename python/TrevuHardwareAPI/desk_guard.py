# The desk's gate: every HTTP request and websocket handshake passes here
# before the page server (viser) sees it.
#
# A page from another site, open in the same browser, can send requests to
# 127.0.0.1 and open websockets to it; browsers send its Origin with them but
# leave the refusing to the server, which the page server does not do. So:
# - Host must name this desk (127.0.0.1, localhost or [::1] with its port, or
#   the --host address; listening on every address, any address literal or
#   this computer's own name with the port): a name that rebinds to 127.0.0.1
#   is refused;
# - Origin, when sent, must be this desk's own; a websocket must send one;
# - with a token (the desk always has one: any local user can reach
#   loopback), every request needs it, as ?token= (the first page load, which
#   then sets it as a cookie that only this site's requests carry) or as that
#   cookie.
import hmac
import http
import ipaddress
import secrets
import socket
from urllib.parse import parse_qs, urlsplit

COOKIE = "trevu_desk_token"
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def new_token():
    return secrets.token_urlsafe(24)


def _split_host(host):
    """(name, port or None) of a Host header; None for a malformed one."""
    if host.startswith("["):
        end = host.find("]")
        if end < 0:
            return None
        name, rest = host[1:end], host[end + 1:]
    elif host.count(":") <= 1:
        name, _, rest = host.partition(":")
        rest = ":" + rest if rest else ""
    else:
        return None  # a bare IPv6 address without brackets
    if not rest:
        return name, None
    if not rest.startswith(":") or not rest[1:].isdigit():
        return None
    return name, int(rest[1:])


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def own_names():
    """This computer's names as a browser may use them for its addresses."""
    names = {"localhost"}
    for name in (socket.gethostname(), socket.getfqdn()):
        if name:
            names.add(name.lower())
    return names


class RequestGuard:
    """Decides on each request; `port` is a callable giving the listening
    port (known only once the server runs)."""

    def __init__(self, host, port, token=None):
        self.host = host
        self.port = port
        self.token = token  # None: no token asked (the desk always gives one)
        self.refused = 0
        self.names = own_names() if host in ("0.0.0.0", "::", "") else set()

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

    def _host_allowed(self, host):
        if self.host not in ("0.0.0.0", "::", ""):
            return host in self._allowed_hosts()
        # Listening on every address: an address literal cannot be rebound,
        # and this computer's own names are its own; any other name may be
        # an attacker's that resolves here.
        parts = _split_host(host)
        if parts is None:
            return False
        name, port = parts
        if port != self.port() and not (port is None and self.port() == 80):
            return False
        return _is_address(name) or name.lower() in self.names

    def check(self, headers, path):
        """(None or the reason for refusing, whether to set the token cookie)."""
        host = headers.get("Host", "")
        wildcard = self.host in ("0.0.0.0", "::", "")
        if not self._host_allowed(host):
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
