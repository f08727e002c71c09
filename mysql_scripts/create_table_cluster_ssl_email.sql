-- 证书申请邮箱
create table if not exists `ssl_email` (
    `id` int unsigned not null auto_increment comment 'ID',
    `ssl_email` varchar(255) not null default '' comment '邮箱账号',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    key `idx_sslEmail` (`ssl_email`)
) charset=utf8mb4 comment '证书邮箱';
