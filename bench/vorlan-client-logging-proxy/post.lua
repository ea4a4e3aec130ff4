-- One log post as vorlan-tail sends it: the record, its content type and the credential.
wrk.method = "POST"
wrk.body = '{"log":"Dec 17 03:04:05 web1 sshd[812]: Accepted publickey for root from ' ..
    '192.0.2.7 port 52144 ssh2: ED25519 SHA256:2fGmjbWk0qjOqBTpHUxvqEoA7Ho1rVJq6X0gdmJ0Wc4",' ..
    '"host":"web1.example.net"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["API_KEY"] = "demo-company:demo-key"

-- Answers other than 2xx would make the rates meaningless; wrk counts them, say so plainly.
function done(summary, latency, requests)
    io.write(string.format("non-2xx answers: %d\n", summary.errors.status))
end
